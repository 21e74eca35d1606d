# Checks the dynamic symbols that libcamera_buffer.so defines: every function of the facade by
# name, the parts of CameraHandle that callers reach, and ICameraBuffer; nothing else, and none of
# them missing.
#   cmake -DLIBRARY=<path of libcamera_buffer.so> -DNM=<nm> -P CheckExportedSymbols.cmake

if(NOT LIBRARY OR NOT NM)
    message(FATAL_ERROR "usage: cmake -DLIBRARY=<library> -DNM=<nm> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

# The facade's functions, by family.
set(buffer_family
    AllocCamBuffer PackCamBuffer CloneCamBuffer SplitCamBuffer ImportCamBuffer CalcImageStride
    CreateCamHandle OpenSecTa CloseSecTa)
set(monitoring_family
    DumpCameraBufferInfo GetTotalAllocSize StartCountMemory StopCountMemory PrintCountMemory
    GetTotalMemoryConsume StartIllegalMemDebug StopIllegalMemDebug AddMonitorCameraHandle
    AddMonitorGrallocHandle DelMonitorGrallocHandle InsertMemoryPoolHalItem
    DeleteMemoryPoolHalItem UpdateMemoryPoolHalItem GetMemoryPoolHalSize SetCameraMemoryInfoPeak
    SaveCameraMemoryInfoPeakToExif SetCameraState SetCameraInfo SetCameraQivCapture DumpMemoryInfo
    SaveMemoryCurrent SetCameraRelatedPid EnableFdtrackIfNeeded GetMeminfoMemFree)

include(${CMAKE_CURRENT_LIST_DIR}/../support/DynamicSymbols.cmake)
read_dynamic_symbols(symbols ${NM} ${LIBRARY} -C)

set(facade_functions ${buffer_family} ${monitoring_family})
list(JOIN facade_functions "|" facade_alternatives)
set(allowed
    "^PelkCamera::CameraBufferInterface::(${facade_alternatives})\\("
    "^PelkCamera::CameraHandle::(CameraHandle|~CameraHandle|CreateCameraHandle|Convert|SetIova)\\("
    "^PelkCamera::ICameraBuffer::~ICameraBuffer\\("
    "^(vtable|typeinfo|typeinfo name) for PelkCamera::(CameraHandle|ICameraBuffer)$"
)
set(required_functions ${facade_functions})
set(required "")
foreach(function IN LISTS required_functions)
    list(APPEND required "^PelkCamera::CameraBufferInterface::${function}\\(")
endforeach()
list(APPEND required
    "^PelkCamera::CameraHandle::CameraHandle\\("
    "^PelkCamera::CameraHandle::~CameraHandle\\("
    "^PelkCamera::CameraHandle::CreateCameraHandle\\("
    "^PelkCamera::CameraHandle::Convert\\("
    "^PelkCamera::CameraHandle::SetIova\\("
    "^vtable for PelkCamera::CameraHandle$"
    # Callers that implement ICameraBuffer themselves need its out-of-line destructor.
    "^PelkCamera::ICameraBuffer::~ICameraBuffer\\("
)

if(NOT symbols)
    message(FATAL_ERROR "${LIBRARY} defines no dynamic symbols")
endif()

set(unexpected "")
foreach(symbol IN LISTS symbols)
    set(matched FALSE)
    foreach(pattern IN LISTS allowed)
        if(symbol MATCHES "${pattern}")
            set(matched TRUE)
            break()
        endif()
    endforeach()
    if(NOT matched)
        string(APPEND unexpected "\n  ${symbol}")
    endif()
endforeach()

set(missing "")
foreach(pattern IN LISTS required)
    set(found FALSE)
    foreach(symbol IN LISTS symbols)
        if(symbol MATCHES "${pattern}")
            set(found TRUE)
            break()
        endif()
    endforeach()
    if(NOT found)
        string(APPEND missing "\n  ${pattern}")
    endif()
endforeach()

if(unexpected OR missing)
    set(report "")
    if(unexpected)
        string(APPEND report "exported but not part of the interface:${unexpected}\n")
    endif()
    if(missing)
        string(APPEND report "part of the interface but not exported:${missing}\n")
    endif()
    message(FATAL_ERROR "${LIBRARY}\n${report}")
endif()
list(LENGTH symbols count)
message(STATUS "${count} exported symbols, all part of the interface")
