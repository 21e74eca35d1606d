// Compile-time checks only. The record headers assert their own layouts when compiled; this file
// makes sure each of them is compiled, including those no library source includes yet.

#include <sys/ioctl.h>

#include "CameraBufferInterface.h"
#include "DfxMonitorAgency.h"
#include "DvlxTrace.h"
#include "PlatformIonDevice.h"
#include "TelvoManager.h"
#include "memstat.h"

// The memory-statistics request carries no direction or size bits.
static_assert(LOGGER_MEMCHECK_GET_MEMSTAT == _IO(0xAF, 1), "LOGGER_MEMCHECK_GET_MEMSTAT");
