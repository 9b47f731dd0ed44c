#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvo {

// The two images of an install.
enum class Image { Filesystem, App };

// "firmware" or "filesystem", as the cloud update's texts and errors name an image.
const char* imageName(Image image);

// What an install is doing. A host-managed cloud update goes through all but LocalUpload; a
// local install reports LocalUpload alone.
enum class Stage {
  FetchingManifest,
  Downloading,
  WaitingForDownload,  // another controller of the same job is downloading the image
  UsingDownloaded,     // the job's copy, downloaded for another controller
  Verifying,
  Uploading,
  UploadSent,  // and the restart is awaited
  LocalUpload,
};

// Bytes moved so far of one transfer; total is 0 when the length is unknown.
struct Transfer {
  int64_t done = 0;
  int64_t total = 0;

  // Whole percent, 0 to 100; total must be known.
  int percent() const;
  // Whole mebibytes done, for a transfer of unknown length.
  int64_t mebibytes() const;
};

// One report of an install's progress. Stages that concern no image (FetchingManifest,
// UploadSent) leave image at its default. bytes is set on a transfer's progress reports and
// not on the report that begins the stage.
struct StageEvent {
  StageEvent(Stage stage, Image image = Image::App, std::optional<Transfer> bytes = {})
      : stage(stage), image(image), bytes(bytes) {}

  Stage stage;
  Image image;
  std::optional<Transfer> bytes;
};

// Receives an install's stage events. Upload progress may come from the HTTP client's own
// thread, so the function must be safe to call there.
using StageFn = std::function<void(const StageEvent& event)>;

// The stage in the words both front ends show: "downloading firmware (40%)",
// "downloading filesystem (12 MB)", "uploading application image".
std::string stageText(const StageEvent& event);

// The progress bar's fraction for a stage of a host-managed cloud update.
double hostStageProgress(const StageEvent& event);

}  // namespace halvo
