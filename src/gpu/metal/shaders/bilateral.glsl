// The recursive bilateral filter (bilateral_kernels.cpp; the recursion in bilateral_rows.h): one
// thread runs a whole row or column, colours on the 0..255 scale. Results are `precise`, so no
// multiply-add is fused where the C++ kernels round each operation.

struct Recursion {
    float den;
    vec4 num;
    vec4 prev;
    float weight;
};

// Indexed by the largest difference of r, g and b, truncated and held at 255.
float rangeWeight(vec4 a, vec4 b) {
    const vec3 d = abs(a.rgb - b.rgb);
    return params.alphaTable[uint(min(max(max(d.r, d.g), d.b), 255.0))];
}

// num / den; den is 0 only when the filter has no extent, whose limit is the input itself.
vec4 quotient(vec4 num, float den, vec4 colour) {
    precise vec4 q = num * (1.0 / den);
    return den > 0.0 ? q : colour;
}

Recursion start(vec4 last) {
    return Recursion(1.0, last, last, 0.0);
}

vec4 forwardStep(inout Recursion r, vec4 c) {
    r.weight = rangeWeight(c, r.prev);
    precise float den = params.invAlpha + r.weight * r.den;
    precise vec4 num = r.num * r.weight + c * params.invAlpha;
    r.den = den;
    r.num = num;
    r.prev = quotient(num, den, c);
    return r.prev;
}

vec4 backwardStep(inout Recursion r, vec4 c, vec4 first) {
    precise float den = params.invAlpha + r.weight * r.den;
    precise vec4 num = c * params.invAlpha + r.num * r.weight;
    r.den = den;
    r.num = num;
    r.weight = rangeWeight(c, r.prev);
    precise vec4 prev = (first + quotient(num, den, c)) * 0.5;
    r.prev = prev;
    return prev;
}
