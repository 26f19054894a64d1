// A matrix of 16-bit signed pixel values, held row by row, with an index of row starts.
#pragma once

#include <cstdint>
#include <memory>

class RIMatrix {
  public:
    // The largest width or height a matrix can have: sizes are 16-bit signed values.
    static constexpr int kMaxSide = 32767;

    RIMatrix() = default;
    RIMatrix(const RIMatrix&) = delete;
    RIMatrix& operator=(const RIMatrix&) = delete;

    // Frees the old values and allocates width x height new ones, left uninitialised.
    // A side outside 0..kMaxSide, or memory that cannot be had, leaves the matrix empty
    // (width and height -1) and returns false.
    bool SetSize(int width, int height);

    int16_t width() const { return width_; }
    int16_t height() const { return height_; }
    bool empty() const { return width_ < 0; }

    // Row `row` (0-based); the caller keeps 0 <= row < height.
    int16_t* row(int row) { return rows_[row]; }
    const int16_t* row(int row) const { return rows_[row]; }
    // All values, row by row, width x height of them (null while empty).
    int16_t* values() { return values_.get(); }
    const int16_t* values() const { return values_.get(); }
    // Number of values (0 while empty).
    std::size_t count() const {
        return empty() ? 0 : static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    }

  private:
    void clear();

    int16_t width_ = -1;
    int16_t height_ = -1;
    std::unique_ptr<int16_t[]> values_;
    std::unique_ptr<int16_t*[]> rows_;
};
