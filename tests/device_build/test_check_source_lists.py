#!/usr/bin/env python3
"""Runs check_source_lists.py over small CMakeLists.txt / Android.bp pairs and checks that it
passes exactly the pairs that build the same sources, naming the source that differs."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_source_lists.py")

CMAKE = """\
project(Fixture)
# The library.
set(CAMERA_BUFFER_SOURCES
    camera_buffer/A.cpp
    "camera_buffer/B.cpp"  # quoted
{extra})
add_library(camera_buffer_objects OBJECT ${{CAMERA_BUFFER_SOURCES}})
{after}
"""

BLUEPRINT = """\
// Device build.
cc_defaults {{
    name: "fixture_defaults",
    cflags: ["-Wall"],
    {defaults_srcs}
}}

cc_library_shared {{
    name: "libcamera_buffer",
    defaults: ["fixture_defaults"],
    srcs: [
        "camera_buffer/B.cpp", /* out of order on purpose */
        "camera_buffer/A.cpp",
        {extra}
    ],
    sanitize: {{ misc_undefined: ["bounds"], }},
    {more}
}}

// Another module of the same file does not count.
cc_test {{
    name: "camera_buffer_tests",
    srcs: ["tests/Only.cpp"],
}}
"""

# (case, CMake list additions, text after the list, Android.bp srcs additions, defaults' srcs,
#  more module properties, --built value or None, exit status, text the output must hold)
CASES = [
    ("lists agree", "", "", "", "", "", None, 0, "list the same sources"),
    ("headers are not compared", "    camera_buffer/A.h\n", "", "", "", "", None, 0,
     "list the same sources"),
    ("source only in CMake", "    camera_buffer/New.cpp\n", "", "", "", "", None, 1,
     "camera_buffer/New.cpp: built by CMake"),
    ("source only in Android.bp", "", "", '"camera_buffer/New.cpp",', "", "", None, 1,
     "camera_buffer/New.cpp: built by libcamera_buffer"),
    ("source only in the defaults", "", "", "", 'srcs: ["camera_buffer/Old.cpp"],', "", None, 1,
     "camera_buffer/Old.cpp: built by libcamera_buffer"),
    ("source of the defaults counts", "    camera_buffer/C.cpp\n", "", "",
     'srcs: ["camera_buffer/C.cpp"],', "", None, 0, "list the same sources"),
    ("source listed twice", "    camera_buffer/A.cpp\n", "", "", "", "", None, 1,
     "camera_buffer/A.cpp: listed twice"),
    ("list appended elsewhere", "",
     "list(APPEND CAMERA_BUFFER_SOURCES camera_buffer/Late.cpp)", "", "", "", None, 2,
     "keep every source in its one set"),
    ("list set twice", "", "set(CAMERA_BUFFER_SOURCES camera_buffer/A.cpp)", "", "", "", None,
     2, "set 2 times"),
    ("variable in the CMake list", "    ${GENERATED}/X.cpp\n", "", "", "", "", None, 2,
     "write each source as a plain path"),
    ("glob in Android.bp", "", "", '"camera_buffer/*.cpp",', "", "", None, 2,
     "write each source as a plain path"),
    ("sources under arch", "", "", "", "", 'arch: { arm64: { srcs: ["camera_buffer/Arm.cpp"] } },',
     None, 2, "arch.arm64.srcs"),
    ("target built as listed", "", "", "", "", "",
     "camera_buffer/A.cpp;{root}/camera_buffer/B.cpp;camera_buffer/A.h", 0,
     "list the same sources"),
    ("target compiles a source outside the list", "", "", "", "", "",
     "camera_buffer/A.cpp;camera_buffer/B.cpp;{root}/camera_buffer/Extra.cpp", 1,
     "camera_buffer/Extra.cpp: compiled into the CMake target but not in"),
    ("target misses a listed source", "", "", "", "", "", "camera_buffer/A.cpp", 1,
     "camera_buffer/B.cpp: in CAMERA_BUFFER_SOURCES"),
]


def run_check(root, built):
    command = [sys.executable, CHECK, "--cmake", os.path.join(root, "CMakeLists.txt"),
               "--blueprint", os.path.join(root, "Android.bp")]
    if built is not None:
        command += ["--built", built.format(root=root)]
    return subprocess.run(command, capture_output=True, text=True, check=False)


class SourceListCheckTest(unittest.TestCase):
    def test_cases(self):
        for (case, cmake_extra, cmake_after, bp_extra, defaults_srcs, more, built, status,
             text) in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as out:
                    out.write(CMAKE.format(extra=cmake_extra, after=cmake_after))
                with open(os.path.join(root, "Android.bp"), "w", encoding="utf-8") as out:
                    out.write(BLUEPRINT.format(extra=bp_extra, defaults_srcs=defaults_srcs,
                                               more=more))
                result = run_check(root, built)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                self.assertIn(text, output)

    def test_blueprint_in_another_folder(self):
        # Each file's paths are read from its own folder.
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "device"))
            with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as out:
                out.write("set(CAMERA_BUFFER_SOURCES camera_buffer/A.cpp)\n")
            with open(os.path.join(root, "device", "Android.bp"), "w", encoding="utf-8") as out:
                out.write('cc_library_shared { name: "libcamera_buffer", '
                          'srcs: ["../camera_buffer/A.cpp"] }\n')
            result = subprocess.run(
                [sys.executable, CHECK, "--cmake", os.path.join(root, "CMakeLists.txt"),
                 "--blueprint", os.path.join(root, "device", "Android.bp")],
                capture_output=True, text=True, check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_missing_module(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as out:
                out.write("set(CAMERA_BUFFER_SOURCES camera_buffer/A.cpp)\n")
            with open(os.path.join(root, "Android.bp"), "w", encoding="utf-8") as out:
                out.write('cc_library_shared { name: "libother", srcs: ["camera_buffer/A.cpp"] }\n')
            result = run_check(root, None)
            self.assertEqual(result.returncode, 2)
            self.assertIn('no module named "libcamera_buffer"', result.stderr)


if __name__ == "__main__":
    unittest.main()
