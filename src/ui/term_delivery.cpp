// What the hub delivers to the full-screen interface: a batch of messages with its bell,
// and the farewell that ends it.
#include <algorithm>

#include "ui/term.h"

namespace kestro::ui {

std::string farewell_text(const chat::SessionControlWatch& control) {
  const chat::SessionControlWatch::Snapshot snap = control.read();
  if (snap.farewell && !snap.farewell->empty()) return "已断开 Disconnected: " + *snap.farewell;
  return bye_text();
}

void TermUi::show_batch(const std::vector<chat::MessagePtr>& batch, core::Instant now) {
  // A new theme repaints the whole screen, which refresh_status does.
  bool status = sync_render() && Theme::by_name(view.theme).name != theme().name;
  for (const chat::MessagePtr& m : batch) status = add_message(m) || status;
  if (status) refresh_status();
  const bool ring = std::any_of(batch.begin(), batch.end(), [&](const chat::MessagePtr& m) {
    return should_notify(*m, format);
  });
  // A clock reading earlier than the last bell is too soon as well.
  if (ring && view.bell && (!last_bell || now > *last_bell + kTermBellGap)) {
    out += '\a';
    last_bell = now;
  }
}

}  // namespace kestro::ui
