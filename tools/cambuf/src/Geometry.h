#pragma once

// What an allocation of a width, height, format and usage gets from the library's geometry
// calculator: the handle's geometry fields, or the refusal with the calculator's reason.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nv21Image.h"

namespace cambuf {

struct GeometryAnswer {
    uint32_t width = 0;  // as given
    uint32_t height = 0;
    uint32_t format = 0;
    uint64_t usage = 0;
    // The dimensions laid out: the given ones, or 1 x 1 where an allocation replaces them.
    uint32_t laidOutWidth = 0;
    uint32_t laidOutHeight = 0;
    bool dimensionsReplaced = false;
    int status = 0;                    // the calculator's status; 0 is success
    std::vector<std::string> reasons;  // why the calculator refused
    // The handle's geometry fields after the computation (meaningful when status is 0).
    uint64_t size = 0;
    uint64_t imageSize = 0;
    uint32_t stride = 0;
    uint32_t byteStride = 0;
    uint32_t sliceHeight = 0;
    uint32_t uStride = 0;
    uint32_t vStride = 0;
    uint64_t uOffset = 0;
    uint64_t vOffset = 0;
};

// Runs CameraImageCalc::GetImageAttr on a fresh handle of the dimensions an allocation lays out
// for the given ones. The library's log stays quiet meanwhile: the answer holds what it says.
GeometryAnswer ComputeGeometry(uint32_t width, uint32_t height, uint32_t format, uint64_t usage);

// Planes the answer's fields describe: 1 (one plane), 2 (an interleaved chroma plane follows)
// or 3 (two chroma planes follow).
uint32_t PlaneCount(const GeometryAnswer& answer);

// The NV21 layout of a buffer of a 4:2:0 format with one interleaved chroma plane, as the
// calculator answered for it; false for any other answer.
bool Nv21LayoutOf(const GeometryAnswer& answer, Nv21Layout& layout, std::string& error);

nlohmann::ordered_json GeometryToJson(const GeometryAnswer& answer);

std::string GeometryToText(const GeometryAnswer& answer);

}  // namespace cambuf
