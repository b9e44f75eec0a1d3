#include "cpu/blend_rows.h"

#include <algorithm>

namespace zlk::cpu::blend_rows {

namespace {

// With top (Ct, At) and bottom (Cb, Ab), 32-bit unsigned, / truncating:
// K = (255 - At) Ab, Ao = At + K / 255, Co = ((Ct At + K Cb / 255) * 255 / max(Ao, 1)) / 255.
inline void blendPixel(const uint8_t* b, const uint8_t* t, uint8_t* o) {
    const uint32_t at = t[3];
    const uint32_t k = (255 - at) * b[3];
    const uint32_t ao = std::min<uint32_t>(at + k / 255, 255);
    const uint32_t d = ao == 0 ? 1 : ao;
    for (int i = 0; i < 3; ++i)
        o[i] = static_cast<uint8_t>(std::min<uint32_t>(((t[i] * at + (k * b[i]) / 255) * 255 / d) / 255, 255));
    o[3] = static_cast<uint8_t>(ao);
}

// Over an opaque bottom (Ab = 255) the formula reduces exactly to Co = (Ct At + Cb (255 - At)) / 255
// and Ao = 255: K / 255 = 255 - At and K Cb / 255 = (255 - At) Cb without remainder, D = 255, and
// the two divisions by 255 around D cancel. Camera frames and decoded pictures are opaque, so this
// is the common case.
inline void blendOverOpaque(const uint8_t* b, const uint8_t* t, uint8_t* o) {
    const uint32_t at = t[3];
    const uint32_t ab = 255 - at;
    for (int i = 0; i < 3; ++i) o[i] = static_cast<uint8_t>((t[i] * at + b[i] * ab) / 255);
    o[3] = 255;
}

}  // namespace

void blendRow_C(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) blendPixel(bottom + 4 * x, top + 4 * x, out + 4 * x);
}

void blendRow_Opaque(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
        if (bottom[4 * x + 3] == 255)
            blendOverOpaque(bottom + 4 * x, top + 4 * x, out + 4 * x);
        else
            blendPixel(bottom + 4 * x, top + 4 * x, out + 4 * x);
    }
}

}  // namespace zlk::cpu::blend_rows
