// Many threads making the first address calls on shared buffers at once: each handle gets one
// request per mapping, and every thread sees the same address.

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "BufferTestSupport.h"

namespace buffertest {
namespace {

using PelkCamera::DEV_TYPE_DEFAULT;
using PelkCamera::HANDLE_FLAG_CREATED;
using PelkCamera::HANDLE_FLAG_EXT_FD;
using PelkCamera::ION_REQ_MAP_APVA;
using PelkCamera::ION_REQ_MAP_IOVA;
using PelkCamera::ION_REQ_PHY_ADDR;
using PelkCamera::ION_REQ_SYNC;
using PelkCamera::IonReqMapApva;
using PelkCamera::IonReqMapIova;
using PelkCamera::IonReqSync;

constexpr int kThreads = 16;
constexpr int kRounds = 20;

class FirstMapConcurrencyTest : public RecordingBufferTest {
protected:
    // A caller's two pages without a CPU address, packed: its first mappings are still to come.
    std::shared_ptr<ICameraBuffer> PackedCallerBuffer() {
        std::shared_ptr<CameraHandle> caller = CameraHandle::CreateCameraHandle("caller");
        caller->m_sharedFd = Device().MakeDescriptor(2 * kPage);
        caller->m_size = 2 * kPage;
        caller->m_usage = kCachedUsage;
        caller->m_flags = HANDLE_FLAG_CREATED | HANDLE_FLAG_EXT_FD;
        return CameraBufferInterface::PackCamBuffer(caller, "packed");
    }
};

TEST_F(FirstMapConcurrencyTest, ConcurrentFirstCallsMakeOneRequestPerHandleAndMapping) {
    // Each request lingers in the device, so that threads racing past an unguarded check would
    // all reach it.
    Device().SetSendHook([](const PelkCamera::IonRequest& request) {
        if (request.type == ION_REQ_MAP_IOVA || request.type == ION_REQ_MAP_APVA) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Device().ClearHistory();
        std::shared_ptr<ICameraBuffer> root = Blob(4 * kPage);
        ASSERT_NE(root, nullptr);
        std::shared_ptr<ICameraBuffer> low =
            CameraBufferInterface::SplitCamBuffer(root, Window(0, 2 * kPage), "low");
        std::shared_ptr<ICameraBuffer> high =
            CameraBufferInterface::SplitCamBuffer(root, Window(2 * kPage, 2 * kPage), "high");
        // A caller's handle without CPU address, so that its CPU mapping is a first use too.
        std::shared_ptr<CameraHandle> caller = CameraHandle::CreateCameraHandle("caller");
        caller->m_sharedFd = Device().MakeDescriptor(2 * kPage);
        caller->m_size = 2 * kPage;
        caller->m_usage = kCachedUsage;
        caller->m_flags = HANDLE_FLAG_CREATED | HANDLE_FLAG_EXT_FD;
        std::shared_ptr<ICameraBuffer> packed =
            CameraBufferInterface::PackCamBuffer(caller, "packed");
        std::shared_ptr<ICameraBuffer> packedAgain =
            CameraBufferInterface::PackCamBuffer(caller, "packed again");
        caller.reset();
        ASSERT_TRUE(low && high && packed && packedAgain);
        Device().ClearHistory();

        const std::vector<std::shared_ptr<ICameraBuffer>> buffers = {root, low, high, packed,
                                                                     packedAgain};
        // What each thread saw, per buffer: 256, 263, the mapping size, the CPU address.
        using Seen = std::tuple<uint64_t, uint64_t, uint64_t, uintptr_t>;
        std::vector<std::vector<Seen>> seen(kThreads, std::vector<Seen>(buffers.size()));
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                for (size_t i = 0; i < buffers.size(); ++i) {
                    // Threads walk the buffers and the calls in different orders.
                    const size_t b = (i + static_cast<size_t>(t)) % buffers.size();
                    const ICameraBuffer& buffer = *buffers[b];
                    Seen& s = seen[t][b];
                    if (t % 2 == 0) {
                        std::get<0>(s) = buffer.GetIova(DEV_TYPE_DEFAULT, 0);
                        std::get<1>(s) = buffer.GetIova(263, 0);
                        std::get<2>(s) = buffer.GetIovaSize();
                        std::get<3>(s) = reinterpret_cast<uintptr_t>(buffer.GetApva());
                    } else {
                        std::get<3>(s) = reinterpret_cast<uintptr_t>(buffer.GetApva());
                        std::get<2>(s) = buffer.GetIovaSize();
                        std::get<1>(s) = buffer.GetIova(263, 0);
                        std::get<0>(s) = buffer.GetIova(DEV_TYPE_DEFAULT, 0);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }

        // One device mapping per descriptor and device type, one CPU mapping for the packed
        // handle (the root and the splits had theirs already).
        std::map<std::pair<int, uint32_t>, int> iovaRequests;
        for (const auto& request : Device().RequestsOfType(ION_REQ_MAP_IOVA)) {
            const auto* map = request.As<IonReqMapIova>();
            ++iovaRequests[{map->fd, map->devType}];
        }
        const int rootFd = root->GetSharedFd();
        const int packedFd = packed->GetSharedFd();
        const std::map<std::pair<int, uint32_t>, int> expected = {
            {{rootFd, DEV_TYPE_DEFAULT}, 1},
            {{rootFd, 263}, 1},
            {{packedFd, DEV_TYPE_DEFAULT}, 1},
            {{packedFd, 263}, 1},
        };
        EXPECT_EQ(iovaRequests, expected);
        const auto cpuMaps = Device().RequestsOfType(ION_REQ_MAP_APVA);
        ASSERT_EQ(cpuMaps.size(), 1U);
        EXPECT_EQ(cpuMaps[0].As<IonReqMapApva>()->fd, packedFd);

        for (size_t b = 0; b < buffers.size(); ++b) {
            EXPECT_NE(std::get<0>(seen[0][b]), 0U);
            EXPECT_NE(std::get<1>(seen[0][b]), 0U);
            EXPECT_NE(std::get<2>(seen[0][b]), 0U);
            EXPECT_NE(std::get<3>(seen[0][b]), 0U);
            for (int t = 1; t < kThreads; ++t) {
                EXPECT_EQ(seen[t][b], seen[0][b]) << "buffer " << b << ", thread " << t;
            }
        }
        EXPECT_EQ(std::get<0>(seen[0][2]), std::get<0>(seen[0][0]) + 2 * kPage);
    }
    Device().SetSendHook(nullptr);
}

// Cache calls read the CPU address and the descriptor while another thread makes the buffer's
// first CPU mapping and writes them. Each call sees either no address yet, which the device
// refuses, or the mapping's address; none sees anything in between. Under ThreadSanitizer the
// reads and the write must be free of data races.
TEST_F(FirstMapConcurrencyTest, CacheCallsRacingTheFirstCpuMappingSeeNoAddressOrTheWholeOne) {
    Device().SetSendHook([](const PelkCamera::IonRequest& request) {
        if (request.type == ION_REQ_MAP_APVA) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shared_ptr<ICameraBuffer> packed = PackedCallerBuffer();
        ASSERT_NE(packed, nullptr);
        Device().ClearHistory();

        std::atomic<bool> mapped{false};
        std::atomic<int> ready{0};
        uintptr_t apva = 0;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            apva = reinterpret_cast<uintptr_t>(packed->GetApva());
            mapped.store(true);
        });
        for (int t = 1; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                // Some calls before the mapping is there, and one at least after it.
                do {
                    static_cast<void>(packed->CacheClean());
                } while (!mapped.load());
                static_cast<void>(packed->CacheClean());
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }

        ASSERT_NE(apva, 0U);
        const auto syncs = Device().RequestsOfType(ION_REQ_SYNC);
        ASSERT_GE(syncs.size(), static_cast<size_t>(kThreads - 1));
        for (const auto& sync : syncs) {
            const auto* sent = sync.As<IonReqSync>();
            EXPECT_EQ(sent->fd, packed->GetSharedFd());
            if (sent->apva == 0) {
                EXPECT_NE(sync.status, 0);
            } else {
                EXPECT_EQ(sent->apva, apva);
                EXPECT_EQ(sync.status, 0);
            }
        }
        EXPECT_EQ(packed->CacheClean(), PelkCamera::CAMERA_BUFFER_OK);
    }
    Device().SetSendHook(nullptr);
}

}  // namespace
// A caller registers a packed handle while another thread makes its first physical and CPU
// mappings: the registry copies the addresses the first mappings are storing. Under
// ThreadSanitizer the copy and the stores must be free of data races.
TEST_F(FirstMapConcurrencyTest, RegisteringAHandleRacingItsFirstMappingsCopiesWholeValues) {
    Device().SetSendHook([](const PelkCamera::IonRequest& request) {
        if (request.type == ION_REQ_PHY_ADDR || request.type == ION_REQ_MAP_APVA) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shared_ptr<ICameraBuffer> packed = PackedCallerBuffer();
        ASSERT_NE(packed, nullptr);

        uint64_t phyAddr = 0;
        void* apva = nullptr;
        std::thread user([&] {
            phyAddr = packed->GetPhyAddr();
            apva = packed->GetApva();
        });
        std::thread registrar([&] {
            CameraBufferInterface::AddMonitorCameraHandle(packed->GetCameraHandle(), nullptr);
        });
        user.join();
        registrar.join();

        EXPECT_NE(phyAddr, 0U);
        EXPECT_NE(apva, nullptr);
        // Registered by its caller, the pack leaves the registry with its last owner.
        packed.reset();
    }
    Device().SetSendHook(nullptr);
}

}  // namespace buffertest
