#pragma once

// The one owner of a stdio stream: closed once by whoever holds it last.

#include <cstdio>
#include <memory>

namespace base {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace base
