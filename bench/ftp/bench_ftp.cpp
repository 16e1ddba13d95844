// The network transfers as a user runs them: the command line lumo27kq-cli and curl, each a whole
// process, against one vsftpd on 127.0.0.1 in active mode, with the device's layout: the
// configuration file cfg27kq.bin in "/usr", the user "admin".
//  - upload: `lumo27kq-cli restore FILE --ftp` (CWD /, CWD /usr, TYPE I, STOR cfg27kq.bin)
//    against `curl -T FILE ftp://127.0.0.1:PORT/usr/cfg27kq.bin`;
//  - download: `lumo27kq-cli backup FILE --ftp` (CWD /usr, TYPE I, RETR cfg27kq.bin) against
//    `curl -o FILE ftp://127.0.0.1:PORT/usr/cfg27kq.bin`.
// Each is timed from its process's start to its end (start-up, connect, login, transfer, quit);
// the figure is the median of --runs (5), the two clients taking turns. Every file that arrived
// is compared with the source by MD5 and removed before the next run. Peak memory is each
// process's ru_maxrss from wait4(); a forked child starts with this process's anonymous pages,
// so that floor is printed too.
// vsftpd logs "admin" in only when started by root (it cannot change users otherwise) and takes
// the rules of its login from a folder of its own through a preloaded shim (pam_confdir.c); the
// password is not checked. Run from a Release build; it is no CTest test.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim/ftp/peers.h"

namespace {

#ifdef LUMO_CLI
const char* const kCli = LUMO_CLI;
#else
const char* const kCli = "";
#endif
#ifdef LUMO_PAM_SHIM
const char* const kPamShim = LUMO_PAM_SHIM;
#else
const char* const kPamShim = "";
#endif

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "bench-secret";
constexpr const char* kConfigName = "cfg27kq.bin";

// A configuration file: its marker where the command line's check looks, random bytes after.
bool make_file(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  static const char head[] = "\x01<ZNX27KQ>";
  out.write(head, sizeof head - 1);
  std::mt19937 gen(64);
  std::vector<uint32_t> block(1 << 14);
  for (int64_t done = sizeof head - 1; done < size;) {
    for (uint32_t& v : block) v = gen();
    const int64_t n = std::min<int64_t>(int64_t(block.size() * 4), size - done);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
  return bool(out);
}

QByteArray md5_of(const std::string& path) {
  QFile f(QString::fromStdString(path));
  QCryptographicHash h(QCryptographicHash::Md5);
  if (!f.open(QIODevice::ReadOnly) || !h.addData(&f)) return {};
  return h.result().toHex();
}

// Resident anonymous memory of this process in KiB: what a forked child starts with.
long rss_anon_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

struct Outcome {
  bool ok = false;
  double secs = 0;
  long maxrss_kib = 0;
  std::string output;
};

// Runs argv to its end in `cwd`, stdin /dev/null, stdout and stderr into `log`.
Outcome run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log) {
  Outcome o;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  // fork, not posix_spawn: a child sharing this address space until its exec would carry all of
  // it into its ru_maxrss.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return o;
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  o.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.maxrss_kib = ru.ru_maxrss;
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream text(log);
  o.output.assign(std::istreambuf_iterator<char>(text), {});
  return o;
}

struct Figures {
  std::vector<double> secs;
  long peak_kib = 0;
};

void print(const char* direction, const char* client, int64_t size, Figures& f) {
  std::sort(f.secs.begin(), f.secs.end());
  const double median = f.secs[f.secs.size() / 2];
  std::printf("%-8s client=%-12s rate=%.0f (median of %zu, %.2f..%.2f s) peak_rss=%ld KiB\n",
              direction, client, double(size) / median, f.secs.size(), f.secs.front(),
              f.secs.back(), f.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int64_t size = 64LL << 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = std::max<int64_t>(1, std::atoll(argv[++i])) << 10;
    } else {
      std::fprintf(stderr, "usage: bench-ftp [--runs N] [--size KiB]\n");
      return 2;
    }
  }
  const std::string curl = lumo::sim::find_program("curl");
  if (curl.empty() || !*kCli || !*kPamShim) {
    std::fprintf(stderr, "bench-ftp: needs curl, lumo27kq-cli and the PAM shim\n");
    return 1;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench-ftp: vsftpd logs \"admin\" in only when started by root\n");
    return 1;
  }
  lumo::sim::TempDir dir, pc, pam;
  // The login: "admin" only, any password (a PAM module that runs a program would trip
  // vsftpd's watch on its own children).
  {
    std::ofstream users(pam.path() + "/users");
    users << kUser << "\n";
    std::ofstream rules(pam.path() + "/lumo-bench-ftp");
    rules << "auth required pam_listfile.so item=user sense=allow file=" << pam.path()
          << "/users onerr=fail\n"
          << "auth required pam_permit.so\naccount required pam_permit.so\n";
  }
  ::chmod((pam.path() + "/users").c_str(), 0600);
  // The device's "/usr", writable by the user vsftpd maps "admin" to; "/" stays read-only.
  const std::string root = dir.path() + "/root";
  const std::string usr = root + "/usr";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(usr.c_str(), 0777);
  ::chmod(usr.c_str(), 0777);
  const std::string conf =
      "anonymous_enable=NO\nlocal_enable=YES\nguest_enable=YES\nguest_username=ftp\n"
      "virtual_use_local_privs=YES\nwrite_enable=YES\nlocal_umask=022\nlocal_root=" +
      root + "\nchroot_local_user=YES\npam_service_name=lumo-bench-ftp\n";
  lumo::sim::Vsftpd server;
  std::string error;
  if (!server.start(dir.path(), &error, conf,
                    {"LD_PRELOAD=" + std::string(kPamShim), "LUMO_PAM_CONFDIR=" + pam.path()})) {
    std::fprintf(stderr, "bench-ftp: %s\n", error.c_str());
    return 1;
  }
  const std::string source = pc.path() + "/source.bin";
  const std::string password_file = pc.path() + "/password";
  if (!make_file(source, size)) {
    std::fprintf(stderr, "bench-ftp: cannot write %s\n", source.c_str());
    return 1;
  }
  std::ofstream(password_file) << kPassword << "\n";
  ::chmod(password_file.c_str(), 0600);
  const QByteArray want = md5_of(source);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string url = "ftp://" + host + "/usr/" + kConfigName;
  const std::string on_server = usr + "/" + kConfigName;
  const std::string received = pc.path() + "/received.bin";
  const std::string log = pc.path() + "/client.log";
  const long floor_kib = rss_anon_kib();

  std::printf(
      "# %lld KiB through vsftpd on 127.0.0.1 (active mode), each client a whole process "
      "timed from its start to its end; median of %d; a child's peak_rss includes up to "
      "%ld KiB it started with\n",
      static_cast<long long>(size >> 10), runs, floor_kib);
  for (const bool upload : {true, false}) {
    const char* direction = upload ? "upload" : "download";
    Figures cli_figures, curl_figures;
    // The backup's source on the device; each upload's file is checked and removed instead.
    if (!upload &&
        !QFile::copy(QString::fromStdString(source), QString::fromStdString(on_server))) {
      std::fprintf(stderr, "bench-ftp: cannot place %s\n", on_server.c_str());
      return 1;
    }
    for (int r = 0; r < runs; ++r) {
      for (const bool cli : {true, false}) {
        std::vector<std::string> args;
        if (cli) {
          args = {kCli,
                  upload ? "restore" : "backup",
                  upload ? source : received,
                  "--ftp",
                  host,
                  "--password-file",
                  password_file};
        } else {
          args = {curl,
                  "-sS",
                  "--disable-eprt",
                  "--ftp-port",
                  "127.0.0.1",
                  "-u",
                  std::string(kUser) + ":" + kPassword};
          if (upload) {
            args.insert(args.end(), {"-T", source, url});
          } else {
            args.insert(args.end(), {"-o", received, url});
          }
        }
        const Outcome o = run(args, pc.path(), log);
        const std::string& arrived = upload ? on_server : received;
        if (!o.ok || md5_of(arrived) != want) {
          std::fprintf(stderr, "bench-ftp: %s by %s %s:\n%s\n", direction,
                       cli ? "lumo27kq-cli" : "curl",
                       o.ok ? "delivered a file that differs" : "failed", o.output.c_str());
          return 1;
        }
        ::unlink(arrived.c_str());
        Figures& f = cli ? cli_figures : curl_figures;
        f.secs.push_back(o.secs);
        f.peak_kib = std::max(f.peak_kib, o.maxrss_kib);
      }
    }
    print(direction, "lumo27kq-cli", size, cli_figures);
    print(direction, "curl", size, curl_figures);
    std::printf("%-8s ratio=%.3f (lumo27kq-cli's rate over curl's)\n", direction,
                curl_figures.secs[curl_figures.secs.size() / 2] /
                    cli_figures.secs[cli_figures.secs.size() / 2]);
    std::fflush(stdout);
  }
  return 0;
}
