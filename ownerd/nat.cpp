// SPDX-License-Identifier: BSD-2-Clause
#include "nat.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <cstdint>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "forward.hpp"
#include "helper_process.hpp"
#include "kernel.hpp"
#include "request.hpp"
#include "settings.hpp"

namespace {

// ---- the static map ----

struct map_line {
  int family;
  unsigned char prefix[16];
  int bits;
  std::string name;
};
std::vector<map_line> map_lines;

bool name_allowed(std::string_view name) {
  if (name.empty() || name.size() > longest_name) return false;
  for (char c : name)
    if (c <= ' ' || c > '~' || c == ':') return false;
  return true;
}

const unsigned char* address_bytes(const sock_address& a) {
  return a.family() == AF_INET6 ? a.in6.sin6_addr.s6_addr : reinterpret_cast<const unsigned char*>(&a.in.sin_addr);
}

unsigned char* address_bytes(sock_address& a) {
  return a.family() == AF_INET6 ? a.in6.sin6_addr.s6_addr : reinterpret_cast<unsigned char*>(&a.in.sin_addr);
}

bool prefix_holds(const map_line& line, const sock_address& host) {
  if (line.family != host.family()) return false;
  const unsigned char* bytes = address_bytes(host);
  const int whole = line.bits / 8, rest = line.bits % 8;
  if (std::memcmp(line.prefix, bytes, static_cast<size_t>(whole)) != 0) return false;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return rest == 0 || ((line.prefix[whole] ^ bytes[whole]) & mask) == 0;
}

// The first line whose prefix holds the host, or null.
const map_line* mapped(const sock_address& host) {
  for (const map_line& line : map_lines)
    if (prefix_holds(line, host)) return &line;
  return nullptr;
}

// ---- the tracking table over netlink ----

constexpr size_t message_size = 8192;

struct attribute_writer {
  unsigned char* buffer;
  size_t used;

  nlattr* open(std::uint16_t type) { return put(type | NLA_F_NESTED, nullptr, 0); }
  void close(nlattr* nest) { nest->nla_len = static_cast<std::uint16_t>(buffer + used - reinterpret_cast<unsigned char*>(nest)); }
  nlattr* put(std::uint16_t type, const void* data, size_t length) {
    auto* a = reinterpret_cast<nlattr*>(buffer + used);
    a->nla_type = type;
    a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + length);
    if (length) std::memcpy(buffer + used + NLA_HDRLEN, data, length);
    used += NLA_ALIGN(NLA_HDRLEN + length);
    return a;
  }
};

// Calls visit(type, payload, length) for each attribute in the span.
template <typename Visit>
void each_attribute(const unsigned char* data, size_t length, Visit visit) {
  while (length >= NLA_HDRLEN) {
    const auto* a = reinterpret_cast<const nlattr*>(data);
    if (a->nla_len < NLA_HDRLEN || a->nla_len > length) return;
    visit(a->nla_type & NLA_TYPE_MASK, data + NLA_HDRLEN, static_cast<size_t>(a->nla_len - NLA_HDRLEN));
    const size_t step = NLA_ALIGN(a->nla_len);
    if (step >= length) return;
    data += step;
    length -= step;
  }
}

struct tuple {
  sock_address source, destination;
  bool tcp = false;
};

tuple read_tuple(const unsigned char* data, size_t length, int family) {
  tuple t;
  t.source.sa.sa_family = t.destination.sa.sa_family = static_cast<sa_family_t>(family);
  const size_t address_length = family == AF_INET6 ? 16 : 4;
  each_attribute(data, length, [&](int type, const unsigned char* inner, size_t inner_length) {
    if (type == CTA_TUPLE_IP)
      each_attribute(inner, inner_length, [&](int kind, const unsigned char* value, size_t size) {
        if (size != address_length) return;
        if (kind == CTA_IP_V4_SRC || kind == CTA_IP_V6_SRC)
          std::memcpy(address_bytes(t.source), value, size);
        if (kind == CTA_IP_V4_DST || kind == CTA_IP_V6_DST)
          std::memcpy(address_bytes(t.destination), value, size);
      });
    if (type == CTA_TUPLE_PROTO)
      each_attribute(inner, inner_length, [&](int kind, const unsigned char* value, size_t size) {
        if (kind == CTA_PROTO_NUM && size == 1) t.tcp = value[0] == IPPROTO_TCP;
        std::uint16_t port;
        if (size != sizeof port) return;
        std::memcpy(&port, value, sizeof port);
        if (kind == CTA_PROTO_SRC_PORT) t.source.set_port(ntohs(port));
        if (kind == CTA_PROTO_DST_PORT) t.destination.set_port(ntohs(port));
      });
  });
  return t;
}

bool same_end(const sock_address& a, const sock_address& b) {
  const size_t length = a.family() == AF_INET6 ? 16 : 4;
  return a.family() == b.family() && a.port() == b.port() && std::memcmp(address_bytes(a), address_bytes(b), length) == 0;
}

// ---- the helper ----

// The server drops its privileges; asking the tracking table needs
// CAP_NET_ADMIN at every request, so a helper forked at start-up asks.
struct nat_question {
  std::uint32_t sequence;
  sock_address ours, theirs;
};
struct nat_answer {
  std::uint32_t sequence;
  std::int32_t result;
  sock_address lan;
};

int helper_fd = -1;
std::mutex helper_lock;
std::uint32_t helper_sequence = 0;

// The helper needs nothing of root's but CAP_NET_ADMIN: it runs as nobody
// with that one capability.
bool narrow_privileges() {
  passwd entry;
  passwd* found = nullptr;
  char texts[1024];
  if (getpwnam_r("nobody", &entry, texts, sizeof texts, &found) != 0 || !found) return false;
  if (prctl(PR_SET_KEEPCAPS, 1) < 0 || setgroups(0, nullptr) < 0 ||
      setresgid(found->pw_gid, found->pw_gid, found->pw_gid) < 0 ||
      setresuid(found->pw_uid, found->pw_uid, found->pw_uid) < 0)
    return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
  return syscall(SYS_capset, &header, data) == 0 && prctl(PR_SET_KEEPCAPS, 0) == 0 && setuid(0) < 0;
}

[[noreturn]] void serve(int fd) {
  for (;;) {
    nat_question question{};
    const ssize_t got = retry([&] { return recv(fd, &question, sizeof question, 0); });
    if (got <= 0) _exit(0);
    if (got != static_cast<ssize_t>(sizeof question)) continue;
    nat_answer answer{};
    answer.sequence = question.sequence;
    answer.result = conntrack_original(-1, question.ours, question.theirs, &answer.lan);
    if (retry([&] { return send(fd, &answer, sizeof answer, MSG_NOSIGNAL); }) != static_cast<ssize_t>(sizeof answer))
      _exit(0);
  }
}

int ask_helper(const sock_address& ours, const sock_address& theirs, sock_address* lan) {
  const std::lock_guard<std::mutex> hold(helper_lock);
  nat_question question{++helper_sequence, ours, theirs};
  if (retry([&] { return send(helper_fd, &question, sizeof question, MSG_NOSIGNAL); }) !=
      static_cast<ssize_t>(sizeof question))
    return -1;
  for (;;) {
    nat_answer answer{};
    const ssize_t got = retry([&] { return recv(helper_fd, &answer, sizeof answer, 0); });
    if (got != static_cast<ssize_t>(sizeof answer)) return -1;
    // An answer to a question that timed out before is not this one's.
    if (answer.sequence != question.sequence) continue;
    *lan = answer.lan;
    return answer.result;
  }
}

}  // namespace

int nat_map_add(const char* text) {
  std::string_view rest(text);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  const size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) return -1;
  std::string host(rest.substr(0, gap));
  std::string_view name = rest.substr(gap);
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  if (!name_allowed(name)) return -1;
  map_line line{};
  line.family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  const int most = line.family == AF_INET6 ? 128 : 32;
  line.bits = most;
  if (const size_t slash = host.find('/'); slash != std::string::npos) {
    const std::string bits = host.substr(slash + 1);
    host.resize(slash);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return -1;
    line.bits = std::stoi(bits);
    if (line.bits > most) return -1;
  }
  if (inet_pton(line.family, host.c_str(), line.prefix) != 1) return -1;
  line.name = name;
  map_lines.push_back(std::move(line));
  return 0;
}

void nat_map_clear() { map_lines.clear(); }

void nat_map_print(FILE* out) {
  for (const map_line& line : map_lines) {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(line.family, line.prefix, text, sizeof text)) continue;
    std::fprintf(out, "nat:map = %s/%d %s\n", text, line.bits, line.name.c_str());
  }
}

int conntrack_original(int fd, const sock_address& ours, const sock_address& theirs, sock_address* lan) {
  if (ours.family() != theirs.family() || (ours.family() != AF_INET && ours.family() != AF_INET6)) return 0;
  int own = -1;
  if (fd < 0) {
    own = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (own < 0) {
      syslog(LOG_ERR, "socket(NETLINK_NETFILTER) failed: %m");
      return -1;
    }
    fd = own;
  }
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) s_close(fd);
    }
  } closing{own};

  alignas(nlmsghdr) unsigned char buffer[message_size] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = 1;
  auto* family = reinterpret_cast<nfgenmsg*>(buffer + NLMSG_HDRLEN);
  family->nfgen_family = static_cast<std::uint8_t>(ours.family());
  family->version = NFNETLINK_V0;
  // The entry asked for by its answering direction, from the asker to us:
  // only the asker's own connection can match.
  const bool v6 = ours.family() == AF_INET6;
  const size_t address_length = v6 ? 16 : 4;
  attribute_writer w{buffer, NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg))};
  nlattr* reply = w.open(CTA_TUPLE_REPLY);
  nlattr* ip = w.open(CTA_TUPLE_IP);
  w.put(v6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC, address_bytes(theirs), address_length);
  w.put(v6 ? CTA_IP_V6_DST : CTA_IP_V4_DST, address_bytes(ours), address_length);
  w.close(ip);
  nlattr* proto = w.open(CTA_TUPLE_PROTO);
  const std::uint8_t tcp = IPPROTO_TCP;
  const std::uint16_t source_port = htons(theirs.port()), destination_port = htons(ours.port());
  w.put(CTA_PROTO_NUM, &tcp, sizeof tcp);
  w.put(CTA_PROTO_SRC_PORT, &source_port, sizeof source_port);
  w.put(CTA_PROTO_DST_PORT, &destination_port, sizeof destination_port);
  w.close(proto);
  w.close(reply);
  header->nlmsg_len = static_cast<std::uint32_t>(w.used);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (retry([&] { return sendto(fd, buffer, w.used, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel); }) !=
      static_cast<ssize_t>(w.used)) {
    syslog(LOG_ERR, "conntrack request failed: %m");
    return -1;
  }
  const ssize_t got = retry([&] { return recv(fd, buffer, sizeof buffer, 0); });
  if (got < static_cast<ssize_t>(NLMSG_HDRLEN) || header->nlmsg_len > static_cast<size_t>(got)) {
    syslog(LOG_ERR, "conntrack answer unreadable: %m");
    return -1;
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return -1;
    if (error->error == -ENOENT) return 0;
    errno = -error->error;
    syslog(LOG_ERR, "conntrack request refused: %m");
    return -1;
  }
  const size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  if (header->nlmsg_len < start) return -1;
  tuple original, answering;
  bool has_original = false, has_answering = false;
  each_attribute(buffer + start, header->nlmsg_len - start, [&](int type, const unsigned char* data, size_t length) {
    if (type == CTA_TUPLE_ORIG) original = read_tuple(data, length, ours.family()), has_original = true;
    if (type == CTA_TUPLE_REPLY) answering = read_tuple(data, length, ours.family()), has_answering = true;
  });
  // Masqueraded: the host behind us connected to the asker, and the
  // answering direction comes back to us, not to it.
  if (!has_original || !has_answering || !original.tcp || !answering.tcp || !same_end(answering.source, theirs) ||
      !same_end(answering.destination, ours) || !same_end(original.destination, theirs) ||
      std::memcmp(address_bytes(original.source), address_bytes(ours), address_length) == 0)
    return 0;
  *lan = original.source;
  return 1;
}

int nat_start() {
  if (!settings.nat_conntrack || geteuid() != 0) return 0;
  helper_fd = helper_process_start(serve, narrow_privileges);
  return helper_fd < 0 ? -1 : 0;
}

bool nat_applies() { return settings.nat_conntrack != 0; }

int nat_query(const kernel_request* request, char* name, size_t size) {
  sock_address ours = request->local_addr, theirs = request->remote_addr, lan;
  ours.unmap();
  theirs.unmap();
  const int found = helper_fd >= 0 ? ask_helper(ours, theirs, &lan) : conntrack_original(-1, ours, theirs, &lan);
  if (found != 1) return -1;
  if (const map_line* line = mapped(lan)) {
    if (line->name.size() >= size) return -1;
    std::memcpy(name, line->name.c_str(), line->name.size() + 1);
    return 1;
  }
  if (!settings.nat_forward) return -1;
  sock_address responder = lan;
  responder.set_port(113);
  return responder_query(responder, lan.port(), theirs.port(), settings.nat_timeout, nullptr, name, size);
}
