// A libssh client for the end-to-end tests: performs exactly the steps it is given and
// prints each answer as one line on standard output, so a test can compare exact answers
// (OpenSSH's client hides most of them).
//
//   ssh_probe --port N [--user NAME] [--user-repeat CHAR COUNT] [step...]
//   ssh_probe --port N --raw-ident        prints "ident: <the server's first line>"
//
// Steps, run in order:
//   none | kbdint | password | pubkey FILE | offer FILE    authentication attempts
//   methods                                               the methods the server names
//   open                                                  opens one more session channel
//   pty | env | x11 | shell | exec CMD | subsystem NAME   a request on the first channel
//   read                                                  channel output until it closes
//   wait SECONDS                                          then reports whether the
//                                                         connection is still up
//   mark | since                                          "since: N ms" from the mark
//   listen SECONDS                                        keeps the first channel's
//                                                         connection served, then prints
//                                                         "keepalives: N" (requests seen)
// Lines: "auth none: success", "auth kbdint: denied", "channel 2: open failed code=1",
// "channel 1: open ok", "env: failure", "data: <text, escaped>", "exit-status: 0",
// "methods: publickey", "connection: open|closed", "error: <text>".
#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_message_reply_default
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::string escaped(const char* data, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* auth_word(int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return "success";
    case SSH_AUTH_DENIED:
      return "denied";
    case SSH_AUTH_PARTIAL:
      return "partial";
    case SSH_AUTH_INFO:
      return "info";
    case SSH_AUTH_AGAIN:
      return "again";
    default:
      return "error";
  }
}

int raw_ident(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    line("error: connect");
    return 1;
  }
  std::string got;
  char c;
  while (got.size() < 256 && ::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    got += c;
  }
  if (!got.empty() && got.back() == '\r') got.pop_back();
  line("ident: " + got);
  ::close(fd);
  return 0;
}

// libssh's client reports a refused channel as "... error (CODE) ...".
std::string open_failure_code(const char* error) {
  const char* p = std::strstr(error, "error (");
  if (!p) return "?";
  p += 7;
  std::string code;
  while (*p >= '0' && *p <= '9') code += *p++;
  return code.empty() ? "?" : code;
}

int g_keepalives = 0;

void on_global_request(ssh_session, ssh_message message, void*) {
  if (ssh_message_type(message) == SSH_REQUEST_GLOBAL) ++g_keepalives;
  ssh_message_reply_default(message);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string user = "guest";
  std::vector<std::string> steps;
  bool ident_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (a == "--user" && i + 1 < argc)
      user = argv[++i];
    else if (a == "--user-repeat" && i + 2 < argc) {
      char c = argv[i + 1][0];
      user = std::string(static_cast<std::size_t>(std::atoi(argv[i + 2])), c);
      i += 2;
    } else if (a == "--raw-ident")
      ident_only = true;
    else
      steps.push_back(a);
  }
  if (port == 0) {
    line("error: --port is required");
    return 2;
  }
  if (ident_only) return raw_ident(port);

  ssh_session s = ssh_new();
  long timeout = 20;
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_callbacks_struct callbacks{};
  callbacks.global_request_function = on_global_request;
  ssh_callbacks_init(&callbacks);
  ssh_set_callbacks(s, &callbacks);
  if (ssh_connect(s) != SSH_OK) {
    line(std::string("error: connect: ") + ssh_get_error(s));
    ssh_free(s);
    return 1;
  }
  std::vector<ssh_channel> channels;
  int status = 0;
  auto mark = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& st = steps[i];
    auto arg = [&]() -> std::string { return i + 1 < steps.size() ? steps[++i] : ""; };
    if (st == "none") {
      line(std::string("auth none: ") + auth_word(ssh_userauth_none(s, nullptr)));
    } else if (st == "kbdint") {
      int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      int prompts = -1;
      while (rc == SSH_AUTH_INFO) {
        prompts = ssh_userauth_kbdint_getnprompts(s);
        for (int p = 0; p < prompts; ++p)
          ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(p), "");
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
      std::string extra = prompts >= 0 ? " (prompted " + std::to_string(prompts) + ")" : "";
      line(std::string("auth kbdint: ") + auth_word(rc) + extra);
    } else if (st == "password") {
      line(std::string("auth password: ") + auth_word(ssh_userauth_password(s, nullptr, "x")));
    } else if (st == "pubkey" || st == "offer") {
      std::string file = arg();
      ssh_key key = nullptr;
      if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        line("error: cannot read key " + file);
        status = 1;
        break;
      }
      int rc;
      if (st == "pubkey") {
        rc = ssh_userauth_publickey(s, nullptr, key);
      } else {
        ssh_key pub = nullptr;
        ssh_pki_export_privkey_to_pubkey(key, &pub);
        rc = ssh_userauth_try_publickey(s, nullptr, pub);
        ssh_key_free(pub);
      }
      ssh_key_free(key);
      line("auth " + st + ": " + auth_word(rc));
    } else if (st == "methods") {
      int m = ssh_userauth_list(s, nullptr);
      std::string names;
      if (m & SSH_AUTH_METHOD_PUBLICKEY) names += ",publickey";
      if (m & SSH_AUTH_METHOD_INTERACTIVE) names += ",keyboard-interactive";
      if (m & SSH_AUTH_METHOD_PASSWORD) names += ",password";
      if (m & SSH_AUTH_METHOD_HOSTBASED) names += ",hostbased";
      line("methods: " + (names.empty() ? std::string() : names.substr(1)));
    } else if (st == "open") {
      ssh_channel c = ssh_channel_new(s);
      std::string name = "channel " + std::to_string(channels.size() + 1);
      if (ssh_channel_open_session(c) == SSH_OK) {
        line(name + ": open ok");
        channels.push_back(c);
      } else {
        line(name + ": open failed code=" + open_failure_code(ssh_get_error(s)));
        ssh_channel_free(c);
        channels.push_back(nullptr);
      }
    } else if (st == "pty" || st == "env" || st == "x11" || st == "shell" || st == "exec" ||
               st == "subsystem") {
      ssh_channel c = channels.empty() ? nullptr : channels.front();
      std::string what = st == "exec" || st == "subsystem" ? arg() : "";
      if (!c) {
        line(st + ": no channel");
        continue;
      }
      int rc = SSH_ERROR;
      if (st == "pty")
        rc = ssh_channel_request_pty_size(c, "xterm", 100, 30);
      else if (st == "env")
        rc = ssh_channel_request_env(c, "LANG", "C");
      else if (st == "x11")
        rc = ssh_channel_request_x11(c, 0, "MIT-MAGIC-COOKIE-1", "00112233445566778899aabbccddeeff",
                                     0);
      else if (st == "shell")
        rc = ssh_channel_request_shell(c);
      else if (st == "exec")
        rc = ssh_channel_request_exec(c, what.c_str());
      else
        rc = ssh_channel_request_subsystem(c, what.c_str());
      line(st + ": " + (rc == SSH_OK ? "success" : "failure"));
    } else if (st == "read") {
      ssh_channel c = channels.empty() ? nullptr : channels.front();
      if (!c) continue;
      char buf[4096];
      for (;;) {
        int n = ssh_channel_read_timeout(c, buf, sizeof buf, 0, 20000);
        if (n > 0) {
          line("data: " + escaped(buf, n));
          continue;
        }
        if (n == 0 && !ssh_channel_is_eof(c) && ssh_channel_is_open(c)) {
          line("error: read timed out");
          status = 1;
        }
        break;
      }
      int exit_status = ssh_channel_get_exit_status(c);
      if (exit_status >= 0) line("exit-status: " + std::to_string(exit_status));
    } else if (st == "mark") {
      mark = std::chrono::steady_clock::now();
    } else if (st == "since") {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - mark);
      line("since: " + std::to_string(ms.count()) + " ms");
    } else if (st == "listen") {
      int seconds = std::atoi(arg().c_str());
      ssh_channel c = channels.empty() ? nullptr : channels.front();
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (c && std::chrono::steady_clock::now() < end) {
        if (ssh_channel_poll_timeout(c, 100, 0) == SSH_ERROR) break;
        char buf[4096];
        ssh_channel_read_nonblocking(c, buf, sizeof buf, 0);  // output is not of interest
      }
      line("keepalives: " + std::to_string(g_keepalives));
    } else if (st == "wait") {
      int seconds = std::atoi(arg().c_str());
      // Wait for the connection to end on its own, up to the given time. POLLRDHUP sees
      // the server's FIN also behind unread bytes (a DISCONNECT, say).
      int fd = ssh_get_fd(s);
      // libssh closes its socket itself when the server says goodbye.
      bool closed = fd < 0 || !ssh_is_connected(s);
      pollfd p{fd, POLLRDHUP, 0};
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!closed && std::chrono::steady_clock::now() < end) {
        p.revents = 0;
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) closed = true;
      }
      line(std::string("connection: ") + (closed ? "closed" : "open"));
    } else {
      line("error: unknown step " + st);
      status = 2;
      break;
    }
  }
  for (auto c : channels)
    if (c) ssh_channel_free(c);
  ssh_disconnect(s);
  ssh_free(s);
  return status;
}
