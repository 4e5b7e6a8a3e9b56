// A cap on the bytes that requests hold at once, shared by every thread of the service.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quill::service {

class ByteBudget {
  public:
    // Bytes taken from the budget; given back when the ticket goes.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                Release();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { Release(); }

        std::size_t bytes() const { return budget_ ? bytes_ : 0; }

        // Takes more of its budget so that the ticket holds `total` bytes; false, holding what
        // it held, when they do not fit. A ticket that holds no budget cannot grow.
        bool GrowTo(std::size_t total) {
            if (!budget_) {
                return false;
            }
            if (total <= bytes_) {
                return true;
            }
            if (!budget_->TakeMore(total - bytes_)) {
                return false;
            }
            bytes_ = total;
            return true;
        }

      private:
        friend class ByteBudget;
        Ticket(std::shared_ptr<ByteBudget> budget, std::size_t bytes)
            : budget_(std::move(budget)), bytes_(bytes) {}
        void Release() {
            if (budget_) {
                budget_->Give(bytes_);
                budget_.reset();
            }
        }
        std::shared_ptr<ByteBudget> budget_;
        std::size_t bytes_ = 0;
    };

    static std::shared_ptr<ByteBudget> Create(std::size_t capacity) {
        return std::shared_ptr<ByteBudget>(new ByteBudget(capacity));
    }

    // Nothing when the bytes do not fit beside those already taken.
    static std::optional<Ticket> Take(const std::shared_ptr<ByteBudget>& budget,
                                      std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(budget->mutex_);
        if (bytes > budget->capacity_ - budget->used_) {
            return std::nullopt;
        }
        budget->used_ += bytes;
        return Ticket(budget, bytes);
    }

    std::size_t used() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return used_;
    }

  private:
    explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
    bool TakeMore(std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (bytes > capacity_ - used_) {
            return false;
        }
        used_ += bytes;
        return true;
    }
    void Give(std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        used_ -= bytes;
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace quill::service
