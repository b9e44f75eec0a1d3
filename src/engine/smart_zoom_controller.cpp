#include "engine/smart_zoom_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zlk {
namespace {

using image::Rect;
using image::Vec2;

// Target changes smaller than this (a fiftieth of the frame) are detector jitter and ignored.
constexpr double kDeadZone = 0.02;
// Each frame the smoothed window covers this fraction of its remaining distance to the target.
constexpr double kSmoothing = 1.0 / 9.0;
// A face whose larger side is at most this fraction of the frame is framed as if it were this big.
constexpr double kSmallestFace = 0.1;
// Consecutive empty rounds the history survives; the next one clears it.
constexpr int32_t kToleratedMisses = 4;

Vec2 center(const Rect& r) { return r.origin() + r.size() / Vec2{2, 2}; }
double area(const Rect& r) { return r.width * r.height; }

// Direction of movement over the last four history entries. Each of the three steps adds +1 when
// the value grew and -1 otherwise (an unchanged value counts as a step down); a counter at ±3 means
// all three steps went the same way, i.e. the face is moving steadily rather than jittering.
struct Trend {
    bool x = false;
    bool y = false;
    bool area = false;
    bool centre() const { return x || y; }
};

Trend movementTrend(const std::deque<Rect>& history) {
    constexpr size_t kSpan = 4;
    if (history.size() < kSpan) return {};
    int x = 0;
    int y = 0;
    int a = 0;
    const auto step = [](double previous, double current) { return current > previous ? 1 : -1; };
    for (size_t i = history.size() - kSpan + 1; i < history.size(); ++i) {
        const Rect& previous = history[i - 1];
        const Rect& current = history[i];
        x += step(center(previous).x, center(current).x);
        y += step(center(previous).y, center(current).y);
        a += step(area(previous), area(current));
    }
    constexpr int kAllSteps = static_cast<int>(kSpan) - 1;
    return {std::abs(x) == kAllSteps, std::abs(y) == kAllSteps, std::abs(a) == kAllSteps};
}

// The target follows `wanted` on an axis only when it moved by more than the dead zone.
void followOutsideDeadZone(Vec2& target, Vec2 wanted) {
    if (std::abs(wanted.x - target.x) > kDeadZone) target.x = wanted.x;
    if (std::abs(wanted.y - target.y) > kDeadZone) target.y = wanted.y;
}

Vec2 smoothTowards(Vec2 smoothed, Vec2 target) { return smoothed + (target - smoothed) * Vec2{kSmoothing, kSmoothing}; }

}  // namespace

void SmartZoomController::setLevel(double level) {
    if (!std::isfinite(level)) return;
    level_ = std::clamp(level, 0.0, 1.0);
}

void SmartZoomController::addDetections(std::span<const image::Rect> faces) {
    if (faces.empty()) {
        if (missCount_ > kToleratedMisses) history_.clear();
        // Saturate instead of overflowing after years of empty rounds.
        if (missCount_ < std::numeric_limits<int32_t>::max()) ++missCount_;
        return;
    }
    missCount_ = 0;

    const Rect* largest = &faces.front();
    for (const Rect& face : faces)
        if (area(face) > area(*largest)) largest = &face;

    if (history_.size() >= kHistoryLength) history_.pop_front();
    history_.push_back(*largest);

    // A face moving or resizing steadily: averaging with where it was would lag behind it.
    const Trend trend = movementTrend(history_);
    if (trend.centre() || trend.area) history_.erase(history_.begin(), history_.end() - 1);
}

Vec2 SmartZoomController::averageCenter() const {
    if (history_.empty()) return {0.5, 0.5};
    Vec2 sum;
    for (const Rect& face : history_) sum = sum + center(face);
    const auto count = static_cast<double>(history_.size());
    Vec2 average = sum / Vec2{count, count};
    // A steadily moving face is followed on its newest position. (addDetections already shortens
    // the history to the newest face on a steady trend, so this is a safeguard for a full history.)
    if (history_.size() == kHistoryLength) {
        const Trend trend = movementTrend(history_);
        const Vec2 newest = center(history_.back());
        if (trend.x) average.x = newest.x;
        if (trend.y) average.y = newest.y;
    }
    return average;
}

Vec2 SmartZoomController::wantedSize() const {
    if (history_.empty()) return {1, 1};
    Vec2 sum;
    for (const Rect& face : history_) sum = sum + face.size();
    const auto count = static_cast<double>(history_.size());
    const Vec2 size = sum / Vec2{count, count};
    // The face's larger side should fill `limit` of the crop: 10 % at level 0, 90 % at level 1.
    const double limit = level_ * 0.8 + 0.1;
    const double larger = std::max(size.x, size.y);
    if (larger >= limit) return {1, 1};
    if (larger <= kSmallestFace) return {kSmallestFace, kSmallestFace};
    return size / Vec2{limit, limit};
}

void SmartZoomController::update() {
    followOutsideDeadZone(targetCenter_, averageCenter());
    smoothedCenter_ = smoothTowards(smoothedCenter_, targetCenter_);
    followOutsideDeadZone(targetSize_, wantedSize());
    smoothedSize_ = smoothTowards(smoothedSize_, targetSize_);
}

image::Rect SmartZoomController::cropRect(image::USize frameSize) const {
    const double frameWidth = frameSize.width;
    const double frameHeight = frameSize.height;

    Vec2 crop{0, 0};
    if (frameSize.nonEmpty()) {
        crop = Vec2{frameWidth, frameHeight} * smoothedSize_;
        // Grow the smoothed size (which has the face's proportions) to the frame's aspect ratio.
        const double widthForHeight = frameWidth * crop.y / frameHeight;
        crop =
            crop.x <= widthForHeight ? Vec2{widthForHeight, crop.y} : Vec2{crop.x, frameHeight * crop.x / frameWidth};
    }
    if (!(crop.x <= frameWidth && crop.y <= frameHeight)) {
        // Too big: the largest window of the same proportions that fits.
        const double widthAtFullHeight = crop.x * frameHeight / crop.y;
        crop = frameWidth >= widthAtFullHeight ? Vec2{widthAtFullHeight, frameHeight}
                                               : Vec2{frameWidth, crop.y * frameWidth / crop.x};
    }

    const Vec2 wantedOrigin = smoothedCenter_ * Vec2{frameWidth, frameHeight} - crop * Vec2{0.5, 0.5};
    const Rect allowedOrigins{0, 0, frameWidth - crop.x, frameHeight - crop.y};
    const Vec2 origin = allowedOrigins.clamp(wantedOrigin);
    return {origin.x, origin.y, crop.x, crop.y};
}

}  // namespace zlk
