# read_dynamic_symbols(<out> <nm> <library> [nm options...]): the names of the dynamic symbols
# <library> defines, one list item each, as `nm -D --defined-only` prints them (options such as
# -C go after the library). Stops the script on any failure of nm or a line it cannot read.
function(read_dynamic_symbols out nm library)
    execute_process(
        COMMAND ${nm} -D --defined-only ${ARGN} ${library}
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE errors
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${nm} failed on ${library} (${result}): ${errors}")
    endif()
    # One line per symbol: "<address> <type letter> <name>".
    string(REPLACE "\n" ";" lines "${listing}")
    set(symbols "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[0-9A-Fa-f]+ [A-Za-z] (.+)$")
            list(APPEND symbols "${CMAKE_MATCH_1}")
        elseif(NOT line STREQUAL "")
            message(FATAL_ERROR "unexpected line from ${nm}: ${line}")
        endif()
    endforeach()
    set(${out} "${symbols}" PARENT_SCOPE)
endfunction()
