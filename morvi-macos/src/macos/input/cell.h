// A cell that lends its value to one user at a time: a second borrow while the first is out
// finds nothing instead of sharing the value, and the value can be taken out while nobody holds it.
#pragma once

#include <optional>
#include <utility>

namespace macos::input {

template <typename T>
class Cell {
 public:
  class Borrow {
   public:
    Borrow(Borrow&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
      if (cell_ != nullptr) cell_->borrowed_ = false;
    }
    T& operator*() const { return *cell_->value_; }
    T* operator->() const { return &*cell_->value_; }

   private:
    friend class Cell;
    explicit Borrow(Cell* cell) : cell_(cell) { cell_->borrowed_ = true; }
    Cell* cell_;
  };

  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  bool has() const { return value_.has_value(); }
  bool borrowed() const { return borrowed_; }

  // The value for exclusive use; none when the cell is empty or already lent.
  std::optional<Borrow> borrow() {
    if (!value_ || borrowed_) return std::nullopt;
    return Borrow(this);
  }
  // Moves the value out; none when empty or lent.
  std::optional<T> take() {
    if (borrowed_) return std::nullopt;
    return std::exchange(value_, std::nullopt);
  }
  void put(T value) { value_ = std::move(value); }

 private:
  std::optional<T> value_;
  bool borrowed_ = false;
};

}  // namespace macos::input
