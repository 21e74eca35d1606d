#pragma once

// libjpeg reports fatal errors through error_exit, which must not return: the encoder and the
// tests' decoder jump back out of libjpeg's C frames with this manager. No C++ object lives in
// those frames.

#include <csetjmp>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace cambuf {

struct JpegErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// The error_exit of a JpegErrorManager: keeps libjpeg's message and jumps back to the setjmp.
inline void JpegErrorExit(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

}  // namespace cambuf
