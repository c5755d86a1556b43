// The session task: request loop, refusals, admission, the front-end choice and the end
// sequence; the channel reader and writer the front ends use.
#include "server/session.h"

#include <asio/error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/unicode.h"
#include "server/state.h"
#include "ui/agent_loop.h"
#include "ui/plain_loop.h"
#include "ui/term_loop.h"

namespace kestro::server {

namespace {

// Sends the channel's last words. Each is queued in order behind any data written before
// it; failures (the channel already gone) are ignored.
void end_channel(ssh::SessionChannel& channel, std::uint32_t status) {
  channel.send_exit_status(status);
  channel.send_eof();
  channel.close();
}

// Leaves the hub when an exception ends the task, so a failing front end leaves no
// session behind. A frame destroyed with its io_context at exit leaves the hub alone:
// leaving would deliver room lines to wakers whose executor is going away.
class LeaveOnThrow {
 public:
  LeaveOnThrow(std::shared_ptr<chat::Hub> hub, chat::SessionId id)
      : hub_(std::move(hub)), id_(id), exceptions_(std::uncaught_exceptions()) {}
  LeaveOnThrow(const LeaveOnThrow&) = delete;
  LeaveOnThrow& operator=(const LeaveOnThrow&) = delete;
  ~LeaveOnThrow() {
    if (hub_ && std::uncaught_exceptions() > exceptions_) hub_->leave(id_);
  }
  void leave() {
    if (hub_) std::exchange(hub_, nullptr)->leave(id_);
  }

 private:
  std::shared_ptr<chat::Hub> hub_;
  chat::SessionId id_;
  int exceptions_;
};

// Runs the chosen front end to its end inside the session task.
asio::awaitable<void> run_front_end(const FrontEndChoice& choice,
                                    const std::optional<PtyRecord>& pty, ui::SessionIo& io,
                                    std::shared_ptr<chat::Hub> hub, chat::SessionHandle& handle,
                                    const std::string& line_ending) {
  switch (choice.front_end) {
    case FrontEnd::FullScreen: {
      // A full-screen session always has a pty; its current size, as sent.
      std::string text = co_await ui::run_term(pty->cols, pty->rows, io, std::move(hub), handle);
      if (!text.empty()) {
        text += "\r\n";
        const bool ok = co_await ui::flush_output(io, text);
        (void)ok;  // the session ends either way
      }
      co_return;
    }
    case FrontEnd::Plain:
      co_await ui::run_plain(io, std::move(hub), handle, line_ending, choice.width, choice.echo);
      co_return;
    case FrontEnd::Bot:
      co_await ui::run_agent(io, std::move(hub), handle);
      co_return;
  }
}

}  // namespace

RequestStep apply_request(RequestState& st, const ssh::ChannelMessage& message) {
  if (const auto* pty = std::get_if<ssh::PtyRequest>(&message)) {
    PtyRecord rec{pty->term, pty->cols, pty->rows};
    if (rec.cols == 0 || rec.rows == 0) {
      rec.cols = 80;
      rec.rows = 24;
    }
    st.pty = std::move(rec);
    return RequestStep::Continue;
  }
  if (const auto* change = std::get_if<ssh::WindowChange>(&message)) {
    // Sizes as sent: the zero rule is the pty request's alone.
    if (st.pty) {
      st.pty->cols = change->cols;
      st.pty->rows = change->rows;
    }
    return RequestStep::Continue;
  }
  if (std::holds_alternative<ssh::ShellRequest>(message)) return RequestStep::Shell;
  if (std::holds_alternative<ssh::ExecRequest>(message) ||
      std::holds_alternative<ssh::SubsystemRequest>(message))
    return RequestStep::Refuse;
  return RequestStep::Continue;
}

FrontEndChoice choose_front_end(std::string_view user, const std::optional<PtyRecord>& pty) {
  // Plain and Bot sessions with a pty echo at the pty's width; without one, no echo at 80.
  FrontEndChoice plain;
  if (pty) {
    plain.width = pty->cols == 0 ? 80 : pty->cols;
    plain.echo = true;
  }
  if (is_agent_user(user)) {
    FrontEndChoice bot = plain;
    bot.front_end = FrontEnd::Bot;
    return bot;
  }
  if (!pty) return plain;
  const std::string lower = core::to_lower(user);
  if (lower == "text" || lower == "plain") return plain;
  if (pty->term.empty() || is_dumb_term(pty->term)) return plain;
  FrontEndChoice full = plain;
  full.front_end = FrontEnd::FullScreen;
  return full;
}

bool is_agent_user(std::string_view name) {
  const std::string lower = core::to_lower(name);
  return lower == "agent" || lower == "json" || lower == "bot";
}

bool is_dumb_term(std::string_view term) {
  constexpr std::string_view kDumb = "dumb";
  if (term.size() != kDumb.size()) return false;
  for (std::size_t i = 0; i < kDumb.size(); ++i) {
    char c = term[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDumb[i]) return false;
  }
  return true;
}

std::string reject_text(chat::RejectReason code) {
  std::string_view zh;
  std::string_view en;
  switch (code) {
    case chat::RejectReason::Banned:
      zh = "这个地址暂时被封禁了";
      en = "this address is temporarily banned";
      break;
    case chat::RejectReason::Full:
      zh = "服务器已满，请稍后再试";
      en = "server is full, try again later";
      break;
    case chat::RejectReason::TooManySessions:
      zh = "你的地址连接数太多了";
      en = "too many sessions from your address";
      break;
    case chat::RejectReason::TooFast:
      zh = "连接太频繁，请等一分钟";
      en = "connecting too fast, wait a minute";
      break;
  }
  std::string out = "抱歉：";
  out.append(zh);
  out.append(" · Sorry: ");
  out.append(en);
  return out;
}

// ---- ChannelWriter ----

asio::awaitable<asio::error_code> ChannelWriter::write_all(std::string_view bytes) {
  const bool queued = co_await channel_->write(std::string(bytes));
  co_return queued ? asio::error_code{} : asio::error_code(asio::error::broken_pipe);
}

asio::awaitable<asio::error_code> ChannelWriter::flush() {
  const bool flushed = co_await channel_->flush();
  co_return flushed ? asio::error_code{} : asio::error_code(asio::error::broken_pipe);
}

asio::awaitable<asio::error_code> ChannelWriter::shutdown() {
  const bool flushed = co_await channel_->flush();
  co_return flushed ? asio::error_code{} : asio::error_code(asio::error::broken_pipe);
}

// ---- ChannelInput ----

std::optional<ui::InputEvent> ChannelInput::try_next() {
  while (!closed_) {
    ssh::SessionChannel::Poll got = channel_->poll_message();
    if (got.status == ssh::SessionChannel::Poll::Status::Empty) return std::nullopt;
    if (got.status == ssh::SessionChannel::Poll::Status::Message) {
      if (auto* data = std::get_if<ssh::ChannelData>(&got.message))
        return ui::InputEvent{ui::InputEvent::Data{std::move(data->bytes)}};
      if (const auto* change = std::get_if<ssh::WindowChange>(&got.message))
        return ui::InputEvent{ui::InputEvent::Resize{change->cols, change->rows}};
      // Requests, signals and the like mean nothing to a running session.
      if (!std::holds_alternative<ssh::EndOfData>(got.message) &&
          !std::holds_alternative<ssh::ChannelClose>(got.message))
        continue;
    }
    closed_ = true;
  }
  return ui::InputEvent{ui::InputEvent::Closed{}};
}

// ---- The session task ----

asio::awaitable<void> run_session(std::string address_key, std::string user,
                                  std::shared_ptr<ServerState> state, bool is_admin,
                                  std::shared_ptr<ssh::SessionChannel> channel) {
  RequestState requests;
  for (;;) {
    std::optional<ssh::ChannelMessage> message = co_await channel->next_message();
    if (!message) co_return;  // the channel is gone: nothing to say to anyone
    const RequestStep step = apply_request(requests, *message);
    if (step == RequestStep::Continue) continue;
    if (step == RequestStep::Refuse) {
      // Always "\n": the refusal is not a terminal session, pty or not.
      const bool written = co_await channel->write(std::string(kCommandRefusal) + "\n");
      (void)written;
      end_channel(*channel, 1);
      co_return;
    }
    break;  // Shell
  }

  const std::string line_ending = requests.pty ? "\r\n" : "\n";
  // Logged before admission, so an administrator who is then refused shows up too.
  if (is_admin) core::log_line(core::LogLevel::Info, "admin session started");

  std::shared_ptr<chat::Hub> hub = state->hub;
  auto admitted = hub->connect(address_key, is_admin);
  if (const auto* reason = std::get_if<chat::RejectReason>(&admitted)) {
    const bool written = co_await channel->write(reject_text(*reason) + line_ending);
    (void)written;
    end_channel(*channel, 1);
    co_return;
  }
  // Declared before the guard, so that on an exception the hub lets go of the session's
  // queues (and the wakers the front end installed) before the handle goes.
  chat::SessionHandle handle = std::move(std::get<chat::SessionHandle>(admitted));
  LeaveOnThrow guard(hub, handle.id);

  std::optional<ui::SessionIo> io;
  io.emplace(ui::SessionIo{std::make_shared<ChannelInput>(channel),
                           std::make_unique<ChannelWriter>(channel)});

  const FrontEndChoice choice = choose_front_end(user, requests.pty);
  if (choice.front_end == FrontEnd::Bot) hub->set_bot(handle.id);
  if (choice.front_end == FrontEnd::FullScreen) hub->set_theme(handle.id, core::to_lower(user));
  co_await run_front_end(choice, requests.pty, *io, hub, handle, line_ending);

  // The hub forgets the session before the client sees its exit status.
  guard.leave();
  io.reset();
  end_channel(*channel, 0);
  // The channel's close is idempotent: this is the repeated close through the
  // connection, which counts only if the first did not reach the SSH layer.
  channel->close();
}

}  // namespace kestro::server
