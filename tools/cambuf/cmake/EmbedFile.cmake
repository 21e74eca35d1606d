# Writes the bytes of INPUT as a C++ array named SYMBOL (with SYMBOL##Size) into OUTPUT.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
    _bytes "${_bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; edit that file instead.
#include <cstddef>

namespace cambuf {
extern const unsigned char ${SYMBOL}[] = {
    ${_bytes}
};
extern const size_t ${SYMBOL}Size = ${_size};
}  // namespace cambuf
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
