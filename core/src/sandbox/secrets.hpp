#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

// What of the person's home folder no command may reach: the files and folders that hold keys,
// passwords and logins, and the start files of shells and the desktop session, through which a
// command could have its way at the next login. No allow rule may reach into a secret path. A
// command the human approved sees of the home folders only what it needs (sandbox/view.hpp), and
// never a secret path, nor a start file but read-only, even where it names one.
namespace tolvet::sandbox {

// The secret paths of the home folder, relative to it. A folder is hidden as an empty one, a file
// as one that cannot be opened. Besides this program's own, the credential stores follow the list
// Debian's firejail package keeps of them (/etc/firejail/disable-common.inc: "top secret", "cloud
// provider configuration"; disable-programs.inc: password managers and wallets).
inline constexpr auto kSecretHomePaths = std::to_array<std::string_view>({
    // keys, key agents' sockets and password stores
    ".ssh", ".gnupg", ".local/share/keyrings", ".password-store", ".pki", ".tolvet-secrets", "Library",
    ".gnome2/keyrings", ".local/share/kwalletd", ".kde/share/apps/kwallet", ".kde4/share/apps/kwallet",
    ".local/share/pki", ".local/share/plasma-vault", ".local/share/keepass", ".local/share/Enpass", ".keepass",
    ".keepassx", ".keepassxc", ".lastpass", ".1password", ".bitwarden-ssh-agent.sock", ".minisign", ".cert",
    ".caff", ".ecryptfs", ".Private", ".fscrypt", ".vaults", ".nyx",
    // wallets
    ".electrum", ".electrum-testnet", ".bitcoin", ".ethereum", ".monero", "Monero/wallets", "wallet.dat",
    // logins of tools and services
    ".netrc", ".git-credentials", ".git-credential-cache", ".npmrc", ".yarnrc", ".pypirc", ".gem/credentials",
    ".cargo/credentials", ".cargo/credentials.toml", ".vault-token", ".aws", ".azure", ".docker", ".kube",
    ".terraform.d", ".terraformrc", ".config", ".pgpass", ".my.cnf", ".mylogin.cnf", ".subversion/auth",
    ".m2/settings.xml", ".m2/settings-security.xml", ".gradle/gradle.properties", ".ivy2/.credentials",
    ".composer/auth.json", ".s3cfg", ".s3cmd", ".passwd-s3fs", ".boto", ".smbcredentials", ".davfs2/secrets",
    ".msmtprc", ".fetchmailrc", ".muttrc", ".mutt", ".purple",
    // the display's keys and what shells and interpreters remember
    ".Xauthority", ".ICEauthority", ".bash_history", ".zsh_history", ".zhistory", ".histfile", ".sh_history",
    ".local/share/fish/fish_history", ".python_history", ".node_repl_history", ".psql_history", ".mysql_history",
    ".sqlite_history", ".lesshst", ".viminfo",
    // browsers and mail, whose profiles keep cookies and saved passwords, also as snaps and flatpaks
    ".mozilla", ".thunderbird", ".config/chromium", ".config/google-chrome", ".config/BraveSoftware",
    ".config/microsoft-edge", ".var/app", "snap",
    // this program's own data
    ".local/share/Tolvet",
});

// The system's own secrets in its settings tree, which a run sees read-only but for these: the
// accounts' password hashes, who may become root, the private keys of the machine and its
// services, the passwords of its networks and mail. A folder is hidden as an empty one, a file as
// one that cannot be opened; the host keys in /etc/ssh are found by their names.
inline constexpr auto kSecretSystemPaths = std::to_array<std::string_view>({
    "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-", "/etc/sudoers", "/etc/sudoers.d",
    "/etc/security/opasswd", "/etc/ssl/private", "/etc/pki/tls/private", "/etc/letsencrypt", "/etc/krb5.keytab",
    "/etc/ipsec.secrets", "/etc/ipsec.d/private", "/etc/wireguard", "/etc/openvpn", "/etc/ppp/chap-secrets",
    "/etc/ppp/pap-secrets", "/etc/NetworkManager/system-connections", "/etc/wpa_supplicant", "/etc/credstore",
    "/etc/credstore.encrypted", "/etc/postfix/sasl_passwd", "/etc/postfix/sasl_passwd.db", "/etc/ldap.secret",
    "/etc/pam_ldap.secret", "/etc/libvirt/secrets", "/etc/docker/key.json", "/etc/cups/ssl", "/etc/samba/private",
    "/etc/mysql/debian.cnf",
});

// The start files of shells and of the desktop session, relative to the home folder: read-only,
// and none may be made where it is missing.
inline constexpr auto kStartHomePaths = std::to_array<std::string_view>({
    ".profile",  ".bash_profile", ".bash_login", ".bashrc",  ".bashrc.d",   ".bash_aliases",   ".bash_logout",
    ".zshenv",   ".zprofile",     ".zshrc",      ".zlogin",  ".zlogout",    ".kshrc",          ".mkshrc",
    ".cshrc",    ".tcshrc",       ".login",      ".xprofile", ".xsession", ".xsessionrc",      ".xinitrc",
    ".pam_environment", ".config/autostart", ".config/systemd/user", ".config/environment.d", ".config/fish",
    ".local/share/systemd/user",
});

// Whether a name in a home folder is of the home's own machinery: a hidden entry (a name starting
// with a dot) or a launcher ("*.desktop" in any case: "x.DESKTOP" launches as well). No folder rule
// reaches into one, nor a rule run.
inline bool home_machinery(std::string_view name) {
  if (name.starts_with('.')) return true;
  constexpr std::string_view launcher = ".desktop";
  if (name.size() < launcher.size()) return false;
  const std::string_view end = name.substr(name.size() - launcher.size());
  for (std::size_t i = 0; i < launcher.size(); ++i)
    if (static_cast<char>(end[i] | 0x20) != launcher[i]) return false;
  return true;
}

// Whether a path below a home folder, relative to it, is or lies in one of the home's hidden entries
// or launchers ("." alone is the home itself).
inline bool lies_in_machinery(const std::filesystem::path& rel) {
  for (const std::filesystem::path& part : rel)
    if (part != "." && home_machinery(part.native())) return true;
  return false;
}

// The folder of the home folder (`HOME`'s) that a command may copy into and that a home need not have
// yet: nothing new can be made at the top of a hidden home folder, so it is made first.
inline constexpr std::string_view kDesktopFolder = "Desktop";

// Makes `kDesktopFolder` in `HOME`'s folder (the first home folder) when it is missing; never at the
// root. Says whether it made it.
bool make_desktop_folder();
// Whether one of `named` is or lies in `kDesktopFolder` of `HOME`'s folder, as given or real.
bool names_the_desktop(const std::vector<std::filesystem::path>& named);

// Whether the home folders are looked through for key agents' sockets, or left unread because a
// run hides them whole (the sockets found there never lie outside them).
enum class Homes { looked_through, hidden_whole };

// The secret paths of the home folders, the data home, the session's runtime folder (/run/user/<uid>:
// the keyring's, the key agents' and the session bus's sockets), the key agents' sockets and the
// system's secrets in /etc (`kSecretSystemPaths` and the private host keys of /etc/ssh); changes nothing. With the homes
// `hidden_whole`, without the sockets found in them.
std::vector<std::filesystem::path> secret_paths(Homes homes = Homes::looked_through);

// The sockets of the key agents this program knows of: the one `SSH_AUTH_SOCK` names, the one
// `GPG_AGENT_INFO` names, the folders ssh-agent makes for its socket in /tmp ("ssh-XXXXXX")
// when they belong to this user, and, with the homes `looked_through`, the sockets in the home
// folders' hidden folders named as key agents name theirs (`home_agent_sockets`: looked for a few
// folders deep, to a bound, and listed again only where a folder changed).
std::vector<std::filesystem::path> agent_sockets(Homes homes = Homes::looked_through);

}  // namespace tolvet::sandbox
