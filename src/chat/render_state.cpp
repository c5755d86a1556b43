// The render cell: the hub's publish and the front end's lock-free check for a change.
#include "chat/render_state.h"

namespace kestro::chat {

RenderCellPair RenderCellPair::make() {
  auto s = std::make_shared<detail::RenderCellState>();
  return RenderCellPair{RenderPublisher(s), RenderWatch(s)};
}

void RenderPublisher::publish(RenderState s) const {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->state = std::move(s);
  // Release: a watch that loads the new version then copies under mu sees this state.
  s_->version.fetch_add(1, std::memory_order_release);
}

bool RenderWatch::update() {
  if (!s_ || s_->version.load(std::memory_order_acquire) == seen_) return false;
  std::lock_guard lock(s_->mu);
  copy_ = s_->state;
  seen_ = s_->version.load(std::memory_order_relaxed);  // only publish changes it, under mu
  return true;
}

RenderState RenderWatch::read() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->state;
}

}  // namespace kestro::chat
