#!/usr/bin/env python3
"""Configures the project for Android and for the host and checks, from CMake's file API, what
the platform target brings in: on Android the platform's log and cutils and none of the host
stand-ins (neither their library nor their headers, built, installed or exported); on the host
the stand-ins, with their headers installed and exported from an include folder of their own.

Only the configure step runs, so no Android toolchain is needed: ANDROID is set by hand.

usage: check_platform_target.py --source <dir> --scratch <dir> --cmake <cmake> [-- <cmake args>]
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys

HOST_INCLUDE = "include/camera_buffer_host"


class Configuration:
    """One configured build tree, read through the codemodel reply of CMake's file API."""

    def __init__(self, cmake, source, build, args):
        shutil.rmtree(build, ignore_errors=True)
        query = os.path.join(build, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "codemodel-v2"), "w", encoding="utf-8").close()
        result = subprocess.run([cmake, "-S", source, "-B", build, *args],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise SystemExit(f"configure failed ({' '.join(args)}):\n{result.stdout}{result.stderr}")
        self.build = build
        reply = os.path.join(build, ".cmake", "api", "v1", "reply")
        index = json.load(open(max(glob.glob(os.path.join(reply, "index-*.json"))),
                               encoding="utf-8"))
        codemodel_file = index["reply"]["codemodel-v2"]["jsonFile"]
        codemodel = json.load(open(os.path.join(reply, codemodel_file), encoding="utf-8"))
        config = codemodel["configurations"][0]
        self.targets = {}
        for target in config["targets"]:
            self.targets[target["name"]] = json.load(
                open(os.path.join(reply, target["jsonFile"]), encoding="utf-8"))
        self.installers = []
        for directory in config["directories"]:
            data = json.load(open(os.path.join(reply, directory["jsonFile"]), encoding="utf-8"))
            self.installers.extend(data.get("installers", []))

    def link_libraries(self, name):
        link = self.targets[name].get("link", {})
        return [fragment["fragment"] for fragment in link.get("commandFragments", [])
                if fragment["role"] == "libraries"]

    def header_installs(self):
        """(source folder, destination) of every directory install."""
        found = []
        for installer in self.installers:
            if installer["type"] != "directory":
                continue
            for path in installer["paths"]:
                source = path["from"] if isinstance(path, dict) else path
                found.append((source.replace(os.sep, "/"), installer["destination"]))
        return found

    def exported_targets(self):
        """The export file CMake writes at generate time, as the installed package holds it."""
        for installer in self.installers:
            if installer["type"] == "export" and installer["exportName"] == "CameraBufferTargets":
                names = [target["id"].split("::")[0] for target in installer["exportTargets"]]
                with open(os.path.join(self.build, installer["paths"][0]), encoding="utf-8") as f:
                    return names, f.read()
        raise SystemExit(f"{self.build}: no install(EXPORT CameraBufferTargets)")


def check_android(config, failures):
    for name in ("camera_host_platform", "platform_device"):
        if name in config.targets:
            failures.append(f"android: the host-only target {name} is configured")
    libraries = config.link_libraries("camera_buffer")
    for wanted in ("-llog", "-lcutils"):
        if wanted not in libraries:
            failures.append(f"android: camera_buffer does not link {wanted}: {libraries}")
    if any("camera_host_platform" in library for library in libraries):
        failures.append(f"android: camera_buffer links the host stand-ins: {libraries}")
    for source, destination in config.header_installs():
        if source.startswith("platform/host") or destination.startswith(HOST_INCLUDE):
            failures.append(f"android: stand-in headers installed ({source} -> {destination})")
    names, text = config.exported_targets()
    if "camera_host_platform" in names or "camera_buffer_host" in text:
        failures.append("android: the package exports the host stand-ins")
    if 'INTERFACE_LINK_LIBRARIES "log;cutils"' not in text:
        failures.append("android: the exported platform target does not name log and cutils")


def check_host(config, failures):
    if "camera_host_platform" not in config.targets:
        failures.append("host: the stand-in target camera_host_platform is not configured")
    libraries = config.link_libraries("camera_buffer")
    if not any(library.endswith("libcamera_host_platform.so") for library in libraries):
        failures.append(f"host: camera_buffer does not link the host stand-ins: {libraries}")
    if "-llog" in libraries or "-lcutils" in libraries:
        failures.append(f"host: camera_buffer links the device's libraries: {libraries}")
    installs = config.header_installs()
    if ("platform/host/include", HOST_INCLUDE) not in installs:
        failures.append(f"host: the stand-in headers are not installed into {HOST_INCLUDE}: "
                        f"{installs}")
    for source, destination in installs:
        if source.startswith("platform/host") and destination != HOST_INCLUDE:
            failures.append(f"host: stand-in headers installed into {destination}")
    names, text = config.exported_targets()
    if "camera_host_platform" not in names:
        failures.append("host: the package does not export the host stand-ins")
    if "${_IMPORT_PREFIX}/" + HOST_INCLUDE not in text:
        failures.append(f"host: the exported stand-ins do not add {HOST_INCLUDE}")


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("cmake_args", nargs="*")
    args = parser.parse_args(argv)

    common = ["-DCAMERA_BUFFER_BUILD_TESTS=OFF", "-DCAMERA_BUFFER_BUILD_BENCH=OFF",
              *args.cmake_args]
    failures = []
    check_android(Configuration(args.cmake, args.source, os.path.join(args.scratch, "android"),
                                ["-DANDROID=ON", *common]), failures)
    check_host(Configuration(args.cmake, args.source, os.path.join(args.scratch, "host"),
                             common), failures)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print("android: log and cutils, no stand-ins; host: stand-ins from " + HOST_INCLUDE)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
