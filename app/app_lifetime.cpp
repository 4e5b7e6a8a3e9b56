/*
 * Holds the one process-wide AppContext and the start-up and exit steps that act on it. The
 * context is built on first use with the compiled-in service addresses. ExitRoutines keeps plain
 * function pointers without duplicates and runs them at most once, in order.
 */
#include "app/app_lifetime.h"

#include <algorithm>
#include <string>

#include "http/web_settings.h"
#include "json/json_document.h"

namespace quill {
namespace {

// Frees the text's storage, not only its contents.
void Release(std::string& text) {
    std::string().swap(text);
}

}  // namespace

AppContext& GlobalApp() {
    // Built on the first call only; every later call returns the same object.
    static AppContext app = [] {
        AppContext fresh;
        fresh.addresses = ServiceAddresses::Default();
        return fresh;
    }();
    return app;
}

void CreateGlobalDocument(AppContext& app) {
    app.json = std::make_unique<JsonDocument>();
}

void TrustFaceService(const AppContext& app) {
    SetWebSettings(WithServiceTrust(CurrentWebSettings(), app.addresses.host));
}

void ExitCleanup(AppContext& app) {
    for (ImageSlot* slot : {&app.targetSlot, &app.templateSlot}) {
        Release(slot->kind);
        Release(slot->source);
    }
    // The check lets a repeated clean-up skip the document once it has been reset.
    if (app.json) {
        app.json->Destroy();
        app.json.reset();
    }
    Release(app.lastCheckBase64);
}

void GlobalExitCleanup() {
    ExitCleanup(GlobalApp());
}

bool ExitRoutines::Register(Routine routine) {
    // A null pointer is refused as well as a duplicate, so RunAll never calls through null.
    if (routine == nullptr ||
        std::find(routines_.begin(), routines_.end(), routine) != routines_.end()) {
        return false;
    }
    routines_.push_back(routine);
    return true;
}

void ExitRoutines::RunAll() {
    if (ran_) {
        return;
    }
    // Set before the loop, so a routine that calls RunAll again returns at once instead of running
    // the list twice.
    ran_ = true;
    for (Routine routine : routines_) {
        routine();
    }
}

}  // namespace quill
