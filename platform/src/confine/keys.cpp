#include "confine/keys.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tolvet::platform {

namespace {

// The key calls' numbers under one calling convention.
struct Convention {
  std::uint32_t arch;
  std::initializer_list<std::uint32_t> calls;
};

#if defined(__x86_64__)
// x32 programs call through the 64-bit convention with its bit set.
constexpr std::uint32_t kX32 = 0x40000000;
const Convention kConventions[] = {
    {AUDIT_ARCH_X86_64, {248, 249, 250, kX32 | 248, kX32 | 249, kX32 | 250}},
    {AUDIT_ARCH_I386, {286, 287, 288}},
};
#elif defined(__aarch64__)
const Convention kConventions[] = {
    {AUDIT_ARCH_AARCH64, {217, 218, 219}},
    {AUDIT_ARCH_ARM, {309, 310, 311}},
};
#else
#error "the key calls' numbers of this architecture are not known"
#endif

}  // namespace

std::string key_calls_filter() {
  std::vector<sock_filter> p;
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Each convention: the arch's test, which skips its block when it differs; the number loaded;
  // one test per key call, to the refusal at the end; else the call passes.
  std::vector<std::size_t> to_refusal;
  for (const Convention& c : kConventions) {
    const auto block = static_cast<unsigned char>(1 + c.calls.size() + 1);
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c.arch, 0, block));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const std::uint32_t nr : c.calls) {
      to_refusal.push_back(p.size());
      p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  // An unknown architecture's calls and the key calls.
  const std::size_t refusal = p.size();
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  for (const std::size_t at : to_refusal) p[at].jt = static_cast<unsigned char>(refusal - at - 1);
  return std::string(reinterpret_cast<const char*>(p.data()), p.size() * sizeof(sock_filter));
}

int join_new_session_keyring() {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, static_cast<const char*>(nullptr)) >= 0) return 0;
  // A kernel without keys, or a filter around this process that refuses them.
  if (errno == ENOSYS || errno == EPERM) return 0;
  return errno;
}

}  // namespace tolvet::platform
