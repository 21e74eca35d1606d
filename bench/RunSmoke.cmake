# The short run of the benchmarks for CI: each benchmark briefly, its JSON through the ratio
# table. Called by CTest with BENCH, PYTHON, RATIOS and OUT set.
execute_process(
    COMMAND ${BENCH} --benchmark_min_time=0.001 --benchmark_out=${OUT}
        --benchmark_out_format=json
    RESULT_VARIABLE benchResult)
if(NOT benchResult EQUAL 0)
    message(FATAL_ERROR "camera_buffer_bench failed: ${benchResult}")
endif()
execute_process(COMMAND ${PYTHON} ${RATIOS} --check ${OUT} RESULT_VARIABLE ratioResult)
if(NOT ratioResult EQUAL 0)
    message(FATAL_ERROR "ratios.py --check failed: ${ratioResult}")
endif()
