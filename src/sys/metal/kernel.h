// How a kernel is written for the compute device, and how kernels are made known to it.
//
// A kernel is a plain C++ function. The device calls it with the bindings of its dispatch and a
// span of grid positions on one row: positions (x .. x + count - 1, y, z), count at most
// kMaxSpanWidth, so a kernel can keep per-span scratch arrays on the stack and do its arithmetic
// over whole arrays (see kernel_rows.h) where the compiler vectorises it. One call covers up to
// kMaxSpanWidth positions; there is no per-position call.
//
// A kernel whose threads each walk a whole row (a grid one position wide, one thread per row) can
// instead ask for spans down the column: positions (x, y .. y + count - 1, z), count at most
// kMaxColumnSpan. The kernel then runs that many rows side by side, as a GPU runs the neighbouring
// threads of a SIMD group in lockstep, where one row alone would wait on its own recursion.
//
// Kernels are listed in a KernelTable that the code owning them passes to
// Device::newLibraryWithData. There is no self-registration: a table entry is a reference the
// linker keeps, where a static initialiser in a static library would be dropped unseen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sys/metal/cpu_texture.h"
#include "sys/metal/texture.h"
#include "sys/metal/types.h"

namespace zlk::sys::metal {

inline constexpr uint32_t kMaxSpanWidth = 256;
inline constexpr uint32_t kMaxColumnSpan = 16;
// Bindings per kind (textures, bytes, buffers) of one dispatch: indices 0 .. kMaxBindings - 1.
inline constexpr uint32_t kMaxBindings = 31;
// The largest block setBytes accepts.
inline constexpr size_t kMaxInlineBytes = 4096;

struct ThreadSpan {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 0;
    uint32_t count = 0;
};

// What a dispatch was encoded with: the bindings every device runs from (textureBinding, bytesBinding,
// bufferBinding), and the typed accessors the CPU device's kernels use. Those accessors throw
// std::logic_error when the index holds nothing (or too few bytes for T): the command buffer then
// ends with an error, as a GPU fault would. They see the textures and buffers as the CPU device's,
// which the CPU device checks before it calls a kernel.
class KernelArguments {
public:
    struct BytesBinding {
        const uint8_t* data = nullptr;
        size_t length = 0;
    };
    struct BufferBinding {
        std::shared_ptr<Buffer> buffer;
        size_t offset = 0;
    };
    using Textures = std::array<std::shared_ptr<Texture>, kMaxBindings>;
    using Bytes = std::array<BytesBinding, kMaxBindings>;
    using Buffers = std::array<BufferBinding, kMaxBindings>;

    KernelArguments(Size grid, const Textures& textures, const Bytes& bytes, const Buffers& buffers)
        : grid_(grid), textures_(textures), bytes_(bytes), buffers_(buffers) {}

    Size grid() const { return grid_; }

    const std::shared_ptr<Texture>& textureBinding(uint32_t index) const { return textures_.at(index); }
    const BytesBinding& bytesBinding(uint32_t index) const { return bytes_.at(index); }
    const BufferBinding& bufferBinding(uint32_t index) const { return buffers_.at(index); }

    CpuTexture& texture(uint32_t index) const {
        if (index >= kMaxBindings || !textures_[index]) fail("No texture bound at index ", index);
        return static_cast<CpuTexture&>(*textures_[index]);
    }

    template <class T>
    const T& bytes(uint32_t index) const {
        if (index >= kMaxBindings || bytes_[index].length < sizeof(T)) fail("Too few bytes bound at index ", index);
        return *reinterpret_cast<const T*>(bytes_[index].data);
    }

    // The buffer's bytes from its binding offset on; `count` elements of T must fit.
    template <class T>
    T* buffer(uint32_t index, size_t count = 1) const {
        if (index >= kMaxBindings || !buffers_[index].buffer) fail("No buffer bound at index ", index);
        const BufferBinding& binding = buffers_[index];
        if (binding.buffer->length() < binding.offset ||
            (binding.buffer->length() - binding.offset) / sizeof(T) < count)
            fail("Buffer too short at index ", index);
        return reinterpret_cast<T*>(static_cast<const CpuBuffer&>(*binding.buffer).bytes() + binding.offset);
    }

private:
    [[noreturn]] static void fail(const char* what, uint32_t index) {
        throw std::logic_error(what + std::to_string(index));
    }

    Size grid_;
    const Textures& textures_;
    const Bytes& bytes_;
    const Buffers& buffers_;
};

using KernelFunction = void (*)(const KernelArguments& arguments, const ThreadSpan& span);

// Which way the device cuts a dispatch's grid into spans for a kernel (see the top of this file).
enum class SpanAxis : uint8_t { alongRows, downColumns };

struct KernelEntry {
    std::string_view name;
    KernelFunction function = nullptr;
    SpanAxis spans = SpanAxis::alongRows;
};

// The kernels a library's manifest may name, and the version of the code: a manifest of another
// version is refused, so a stale asset cannot bind names to code that changed meaning.
struct KernelTable {
    uint32_t version = 0;
    std::span<const KernelEntry> kernels;
};

}  // namespace zlk::sys::metal
