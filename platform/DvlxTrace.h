#pragma once

// The in-house trace collector. `label` is one of the ten-character level labels below; the
// result carries no meaning for callers.
extern "C" int DVLX_AddData(const char* label, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#define DVLX_LABEL_WARNING "[WARNING]:"
#define DVLX_LABEL_INFO "[INFO   ]:"
#define DVLX_LABEL_DEBUG "[DEBUG  ]:"
#define DVLX_LABEL_VERBOSE "[VERBOSE]:"
