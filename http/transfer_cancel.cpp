/*
 * Each thread keeps a pointer to its innermost cancel flag; scopes set it and restore the outer
 * one, and TransferCancelled reads it.
 */
#include "http/transfer_cancel.h"

namespace quill {
namespace {

thread_local const TransferCancel* current = nullptr;

}  // namespace

TransferCancelScope::TransferCancelScope(const TransferCancel& cancel) noexcept
    : previous_(current) {
    current = &cancel;
}

TransferCancelScope::~TransferCancelScope() {
    current = previous_;
}

bool TransferCancelled() noexcept {
    return current != nullptr && current->Cancelled();
}

}  // namespace quill
