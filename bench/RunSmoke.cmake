# The short run of the benchmarks for CI: each benchmark of both programs briefly, their JSON
# through the ratio table. Called by CTest with BENCH, BOOKKEEPING_BENCH, PYTHON, RATIOS, OUT and
# BOOKKEEPING_OUT set.
function(run_briefly program output)
    execute_process(
        COMMAND ${program} --benchmark_min_time=0.001 --benchmark_out=${output}
            --benchmark_out_format=json
        RESULT_VARIABLE benchResult)
    if(NOT benchResult EQUAL 0)
        message(FATAL_ERROR "${program} failed: ${benchResult}")
    endif()
endfunction()

run_briefly(${BENCH} ${OUT})
run_briefly(${BOOKKEEPING_BENCH} ${BOOKKEEPING_OUT})
execute_process(COMMAND ${PYTHON} ${RATIOS} --check ${OUT} ${BOOKKEEPING_OUT}
    RESULT_VARIABLE ratioResult)
if(NOT ratioResult EQUAL 0)
    message(FATAL_ERROR "ratios.py --check failed: ${ratioResult}")
endif()
