// One file operation in a process of its own, for runs under a process limit:
//   limit_driver [--stop-after MS] encrypt PATH | decrypt PATH PASSWORD
//   limit_driver --dispatch encrypt PATH | decrypt PATH PASSWORD
// The first form calls the core and prints "ok" and the record or "fail" and the error;
// --stop-after makes the stop request from a timer signal, since no thread may be had. The
// second hands the command to the dispatcher, waits for the tasks as the shell does at exit
// and prints "resolved" or "rejected" and the answer; its standard error goes to standard
// output, so that the diagnostic line is seen in order.

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/seal.hpp"
#include "brim_encrypt/stop.hpp"
#include "commands/dispatch.hpp"
#include "shell/runtime.hpp"

namespace {

int usage() {
  std::fputs("usage: limit_driver [--stop-after MS | --dispatch] encrypt PATH | decrypt PATH PASSWORD\n",
             stderr);
  return 2;
}

int answer(const char* word, const std::string& text) {
  std::printf("%s\n%s\n", word, text.c_str());
  std::fflush(stdout);
  return 0;
}

int dispatch(bool encrypt, const char* path, const char* password) {
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  std::mutex mutex;
  std::optional<std::pair<bool, commands::Json>> reply;
  int answers = 0;
  commands::CommandRequest r;
  r.command = encrypt ? "tauri_encrypt_file" : "tauri_decrypt_file";
  r.arguments = commands::Json{{"filePath", path}, {"overwrite", false}};
  if (!encrypt) r.arguments["password"] = password;
  r.window = {"main"};
  r.responder = shell::Responder([&](bool resolved, commands::Json value) {
    std::lock_guard lock(mutex);
    ++answers;
    reply.emplace(resolved, std::move(value));
  });
  commands::dispatch_command(std::move(r));
  shell::wait_for_tasks();
  std::lock_guard lock(mutex);
  if (answers != 1) return answer("answers", std::to_string(answers));
  return answer(reply->first ? "resolved" : "rejected", reply->second.dump());
}

}  // namespace

int main(int argc, char** argv) {
  bool via_dispatch = false;
  if (argc > 2 && std::strcmp(argv[1], "--stop-after") == 0) {
    signal(SIGALRM, [](int) { brim_encrypt::request_stop(); });
    const long ms = std::strtol(argv[2], nullptr, 10);
    itimerval timer{};
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = (ms % 1000) * 1000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    argc -= 2;
    argv += 2;
  } else if (argc > 1 && std::strcmp(argv[1], "--dispatch") == 0) {
    via_dispatch = true;
    --argc;
    ++argv;
  }
  if (argc < 3) return usage();
  const std::string op = argv[1];
  brim_encrypt::init_crypto_libraries();
  if (op == "encrypt" && argc == 3) {
    if (via_dispatch) return dispatch(true, argv[2], nullptr);
    auto result = brim_encrypt::encrypt_file(argv[2], false, 1, "undefined");
    return result ? answer("ok", result->to_json()->dump()) : answer("fail", result.error().to_string());
  }
  if (op == "decrypt" && argc == 4) {
    if (via_dispatch) return dispatch(false, argv[2], argv[3]);
    auto result = brim_encrypt::decrypt_file(argv[2], false, argv[3]);
    return result ? answer("ok", result->to_json()->dump()) : answer("fail", result.error().to_string());
  }
  return usage();
}
