#pragma once

#include <functional>

class QObject;

namespace halvo {

// Runs fn on home's thread and returns after it ran; at once when called there (or without a
// home). A worker asks the operator by running a modal dialog's exec() in fn; the answer comes
// back through what fn captures.
void runOnThreadOf(const QObject* home, const std::function<void()>& fn);

}  // namespace halvo
