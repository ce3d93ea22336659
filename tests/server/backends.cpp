// SPDX-License-Identifier: Apache-2.0
#include "backends.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string tempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

class SqliteBackend : public Backend {
 public:
  SqliteBackend() : dir_(tempDir("torvane-server-test-")) {}
  ~SqliteBackend() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string name() const override { return "sqlite"; }
  std::string freshDatabase() override { return dir_ + "/db" + std::to_string(++n_) + ".sqlite"; }
  std::string sql(const std::string& database, const std::string& statement) override {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
      char* err = nullptr;
      sqlite3_exec(
          db, statement.c_str(),
          [](void* o, int, char** v, char**) {
            *static_cast<std::string*>(o) += std::string(v[0] ? v[0] : "NULL") + "\n";
            return 0;
          },
          &out, &err);
      if (err) out += std::string("error: ") + err + "\n";
      sqlite3_free(err);
    }
    sqlite3_close(db);
    return out;
  }

 private:
  std::string dir_;
  std::atomic<int> n_{0};
};

// Who runs the cluster: initdb and postgres refuse to run as root, so a root
// test process hands them to "nobody".
struct Account {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Account clusterAccount() {
  Account a;
  if (geteuid() != 0) return a;
  const passwd* pw = getpwnam("nobody");
  if (!pw) return a;
  a = {true, pw->pw_uid, pw->pw_gid};
  return a;
}

// Only exec-safe calls between fork and exec: everything is built before.
struct Exec {
  std::vector<std::string> argv, env;
  std::vector<char*> args, envp;
  explicit Exec(std::vector<std::string> a, std::vector<std::string> e) : argv(std::move(a)), env(std::move(e)) {
    for (auto& x : argv) args.push_back(x.data());
    args.push_back(nullptr);
    for (auto& x : env) envp.push_back(x.data());
    envp.push_back(nullptr);
  }
};

// In a child: become the account, with stdin and the output as given and no
// other descriptor of the test process (a server's pipe held by postgres
// would keep the test waiting for its end).
void enterChild(const Account& a, int in, int out) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  close_range(3, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (a.drop &&
      (setgroups(0, nullptr) != 0 || setresgid(a.gid, a.gid, a.gid) != 0 || setresuid(a.uid, a.uid, a.uid) != 0))
    _exit(126);
}

class PostgresBackend : public Backend {
 public:
  PostgresBackend() { problem_ = create(); }
  ~PostgresBackend() override {
    if (admin_) PQfinish(admin_);
    // The reaper stops the cluster and removes its directory once its pipe
    // closes; here that is now, and after a crash it is at the process's end.
    if (reaperPipe_ >= 0) close(reaperPipe_);
    if (reaper_ > 0) {
      while (waitpid(reaper_, nullptr, 0) < 0 && errno == EINTR) {
      }
    } else if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  std::string name() const override { return "postgres"; }
  std::string unavailable() const override { return problem_; }

  std::string freshDatabase() override {
    std::lock_guard lk(mu_);
    const std::string db = "db" + std::to_string(++n_);
    // Once more on a new session when a restart (stopServer, crashServer)
    // ended this one; after a crash the session may not know it yet.
    for (int attempt = 0; attempt < 2; ++attempt) {
      PGresult* r = PQexec(admin_, ("CREATE DATABASE " + db).c_str());
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (ok) return url(db);
      if (attempt == 0) PQreset(admin_);
    }
    ADD_FAILURE() << "CREATE DATABASE " << db << ": " << PQerrorMessage(admin_);
    return url(db);
  }

  std::string sql(const std::string& database, const std::string& statement) override {
    PGconn* c = PQconnectdb(database.c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
      out = std::string("error: ") + PQerrorMessage(c);
    } else if (!PQsendQuery(c, statement.c_str())) {
      out = std::string("error: ") + PQerrorMessage(c);
    } else {
      while (PGresult* r = PQgetResult(c)) {
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
          for (int i = 0; i < PQntuples(r); ++i)
            out += std::string(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0)) + "\n";
        } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
          out += std::string("error: ") + PQresultErrorMessage(r);
        }
        PQclear(r);
      }
    }
    PQfinish(c);
    return out;
  }

  std::string stopServer() override { return pgCtl({"-m", "fast", "stop"}); }
  std::string pauseServer() override { return signalCluster(SIGSTOP); }
  std::string resumeServer() override { return signalCluster(SIGCONT); }
  std::string crashServer() override { return pgCtl({"-m", "immediate", "stop"}); }
  std::string startServer() override {
    return pgCtl({"-l", dir_ + "/postgres.log", "-o",
                  "-k " + dir_ + "/socket -c listen_addresses='' -p " + std::to_string(kPort), "start"});
  }

 private:
  // The port names the socket in the private directory; no TCP port is opened.
  static constexpr int kPort = 5432;

  std::string url(const std::string& db) const {
    return "postgresql://torvane:" + password_ + "@/" + db + "?host=" + dir_ + "/socket&port=" + std::to_string(kPort);
  }

  std::vector<std::string> env() const { return {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + dir_}; }

  // Runs a cluster program as the account; "" on success, else its output.
  std::string run(std::vector<std::string> argv) {
    const std::string log = dir_ + "/command.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string what = argv[0];
    Exec e(std::move(argv), env());
    const pid_t pid = fork();
    if (pid == 0) {
      enterChild(account_, in, out);
      execve(e.args[0], e.args.data(), e.envp.data());
      _exit(127);
    }
    close(in);
    close(out);
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    return what + " failed (status " + std::to_string(status) + "):\n" + text.str();
  }

  // The postmaster (first line of postmaster.pid) and its children, from
  // /proc; the postmaster first, so that it starts no new child meanwhile.
  std::string signalCluster(int sig) {
    std::ifstream pidFile(dir_ + "/data/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0) return "no postmaster.pid in " + dir_ + "/data";
    if (::kill(postmaster, sig) != 0) return "kill " + std::to_string(postmaster) + ": " + strerror(errno);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t paren = line.rfind(')');
      if (paren == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == postmaster) ::kill(pid, sig);
    }
    return "";
  }

  std::string pgCtl(std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  std::string create() {
    // The newest installed server version.
    int version = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      const std::string v = entry.path().filename().string();
      if (fs::exists(entry.path() / "bin/initdb") && std::atoi(v.c_str()) > version) version = std::atoi(v.c_str());
    }
    if (version == 0)
      return "no PostgreSQL server here (/usr/lib/postgresql/*/bin/initdb): install Debian's postgresql package "
             "(./test.sh does)";
    bin_ = "/usr/lib/postgresql/" + std::to_string(version) + "/bin";
    account_ = clusterAccount();
    dir_ = tempDir("torvane-postgres-");
    if (dir_.empty()) return "cannot create a temporary directory";
    std::random_device rd;
    char pw[33];
    snprintf(pw, sizeof pw, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    password_ = pw;
    std::ofstream(dir_ + "/password") << password_ << "\n";
    fs::create_directory(dir_ + "/socket");
    for (const char* p : {"", "/password", "/socket"})
      if (account_.drop && chown((dir_ + p).c_str(), account_.uid, account_.gid) != 0)
        return "cannot hand " + dir_ + p + " to nobody: " + strerror(errno);
    if (std::string e = startReaper(); !e.empty()) return e;
    if (std::string e = run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "torvane", "--pwfile=" + dir_ + "/password",
                             "-A", "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"});
        !e.empty())
      return e;
    if (std::string e = startServer(); !e.empty()) return e;
    admin_ = PQconnectdb(url("postgres").c_str());
    if (PQstatus(admin_) != CONNECTION_OK)
      return std::string("cannot connect to the test cluster: ") + PQerrorMessage(admin_);
    return "";
  }

  // A child that waits for the end of a pipe only this process holds, then
  // stops the cluster and removes its directory: the cluster goes with the
  // test process however that ends. It ignores the terminal's signals, which
  // reach the whole process group.
  std::string startReaper() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Exec e({"/bin/sh", "-c", "cat >/dev/null; \"$0\"/pg_ctl -D \"$1\"/data -m fast -w stop; rm -rf \"$1\"", bin_, dir_},
           env());
    reaper_ = fork();
    if (reaper_ == 0) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
      setsid();
      enterChild(account_, p[0], devnull);
      execve(e.args[0], e.args.data(), e.envp.data());
      _exit(127);
    }
    close(p[0]);
    close(devnull);
    reaperPipe_ = p[1];
    return reaper_ > 0 ? "" : std::string("fork: ") + strerror(errno);
  }

  std::string problem_;
  std::string bin_, dir_, password_;
  Account account_;
  pid_t reaper_ = -1;
  int reaperPipe_ = -1;
  std::mutex mu_;
  PGconn* admin_ = nullptr;
  int n_ = 0;
};

}  // namespace

Backend* backend(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Backend>> made;
  auto& b = made[name];
  if (!b) {
    if (name == "sqlite") b = std::make_unique<SqliteBackend>();
    if (name == "postgres") b = std::make_unique<PostgresBackend>();
  }
  return b.get();
}
