// A request to the face service that outlasts the service's own start: the window opens before
// the service is up, so the user's first action may come while it is still starting.
#pragma once

#include <string>

#include "app/app_state.h"
#include "text/text.h"

namespace quill {

// WebRequest's POST of `body` to `url`, the reply's header block written to `replyHeaders`. When
// the service's address refuses connections and the service is ours (`app.serviceKeeper`), the
// request is sent again: while the service started for the window is still starting, for up to
// `app.serviceStartWait`; else once more after the keeper has started it anew. A service not ours,
// a failed start, a reply of any kind, any other failure or a closed window ends it at once. A
// reply longer than `app.serviceReplyBytes`, or one still arriving `app.serviceReplyTime` after
// the request went out, fails: no bytes, though its header block, when it came, is still written
// back. Run it inside RunWhileBusy, which shows the wait.
Bytes ServiceRequest(const AppContext& app, const std::string& url, const std::string& body,
                     std::string& replyHeaders);

}  // namespace quill
