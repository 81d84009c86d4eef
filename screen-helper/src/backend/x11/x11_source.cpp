#include "screen-helper/src/backend/x11/x11_source.h"

namespace velmora::helper::backend {

bool X11Source::Supports(std::string_view codec) const {
  return FindCodecProfile(codec) != nullptr;
}

void X11Source::Run(const StartRequest& request, EventSender events,
                    CommandReceiver commands) const {
  const CodecProfile* profile = FindCodecProfile(request.codec);
  if (profile == nullptr) {  // the front checks Supports first; a stray start cannot encode
    events.Send(event::Started{std::unexpected(HelperErrorCode::kNoEncoder)});
    return;
  }
  BackendThread(setup_, request, *profile, std::move(events), std::move(commands));
}

}  // namespace velmora::helper::backend
