#pragma once

#include <string>

#include "discovery/device.h"
#include "maintenance/push_preview.h"

class QWidget;

namespace halvo {

class CommandHost;
struct ConfigPush;

inline constexpr const char* kPushPreviewDialogName = "pushPreviewDialog";

// What the preview window says around the changes.
struct PreviewTexts {
  std::string title;
  std::string heading;
  std::string source;   // a restore onto a replacement: the controller the backup came from
  std::string warning;  // shown in the warning style
  std::string question;
  // In place of the changes when there are none.
  std::string nothing = kNothingToChange;
};

// The changes one line each, the sections that go named on their own, the restart, and the
// question with No as the default: true on Yes. parent: the main window when null. UI thread.
bool askPushPreview(CommandHost& host, const PushPreview& preview, const PreviewTexts& texts,
                    QWidget* parent = nullptr);

// Push Config JSON's preview, before anything is sent: reads the live configuration with the
// window held, and asks "Push to LABEL?". False, with the reason on the status line, when the
// read failed, the file changes nothing, or the operator said No. UI thread.
bool confirmConfigPush(CommandHost& host, const Device& device, const std::string& admin,
                       const ConfigPush& push);

}  // namespace halvo
