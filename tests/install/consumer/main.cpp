// A program built against an installed tree: its only include is the public header.
#include <CameraBufferInterface.h>

#include <cstdio>
#include <cstring>

namespace {

// Callers may implement their own handle kinds with nothing but the public header.
class ForeignHandle : public PelkCamera::IBufferHandle {
public:
    uint32_t GetHandleVersion() const override { return 1; }
};

}  // namespace

int main() {
    using PelkCamera::CameraBufferInterface;
    auto handle = CameraBufferInterface::CreateCamHandle("consumer");
    if (!handle || handle->GetHandleVersion() != PelkCamera::CAMERA_HANDLE_VERSION) {
        std::fprintf(stderr, "CreateCamHandle failed\n");
        return 1;
    }
    // Refusing a foreign handle is what is checked here, and the library logs each refusal.
    std::fprintf(stderr,
                 "consumer: converting a foreign handle on purpose; the library's \"Convert ... "
                 "FAIL!\" and \"can't find this handle\" lines that follow are expected\n");
    if (PelkCamera::CameraHandle::Convert(std::make_shared<ForeignHandle>()) != nullptr) {
        std::fprintf(stderr, "a foreign handle was converted\n");
        return 1;
    }
    // The installed library finds the reference platform device beside itself.
    auto buffer = CameraBufferInterface::AllocCamBuffer(
        640, 480, PelkCamera::CAMERA_FORMAT_YUV420_SP_A, 0x3, "consumer");
    if (!buffer || buffer->GetSize() == 0 || buffer->GetApva() == nullptr) {
        std::fprintf(stderr, "AllocCamBuffer failed\n");
        return 1;
    }
    std::memset(buffer->GetApva(), 0x5A, buffer->GetSize());
    if (static_cast<unsigned char*>(buffer->GetApva())[buffer->GetSize() - 1] != 0x5A) {
        std::fprintf(stderr, "buffer memory not writable\n");
        return 1;
    }
    std::printf("consumer ok: %llu bytes\n", static_cast<unsigned long long>(buffer->GetSize()));
    return 0;
}
