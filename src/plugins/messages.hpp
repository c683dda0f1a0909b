/*
 * Compile-time text constants, many of them fmt patterns whose {} places are filled in order by
 * the caller. The number and order of arguments at a call must therefore follow the text, and
 * rewording one must keep its placeholders. They are constexpr so that fmt can check a pattern
 * against its arguments while compiling.
 */
#pragma once
// The texts of the shell plugins (vault, store, dialogs, opener,
// notifications, window, process, updater).
namespace vantorel::plugins::msg {

inline constexpr const char* kVaultLocked = "The vault is locked: unlock it with its password first";
inline constexpr const char* kVaultWrongPassword =
    "The vault password is wrong, or the vault file was changed outside this program; the file was left as it is";
inline constexpr const char* kVaultNotAVault =
    "{} is not a vault file of this program (damaged or replaced); it was left as it is. Move it away or restore "
    "it from a backup, then unlock again to start a new vault";
// The steps come in this order because the secret just entered was not written: unlocking reads
// the newer file, and only then can the secret be saved again.
inline constexpr const char* kVaultChangedOnDisk =
    "{} was changed outside this program since the vault was unlocked; it was left as it is and nothing was "
    "saved. Unlock the vault again to read it, then save the secret again";
inline constexpr const char* kVaultUnknownClient = "The vault has no client named {}";
inline constexpr const char* kVaultProcedure = "Vault procedures are not available in this build";
inline constexpr const char* kVaultEmptyName = "A vault client or record needs a name";
inline constexpr const char* kVaultTooBig = "The vault file is too large to be a vault";
// The file comes first and the cause second.
inline constexpr const char* kVaultUnreadable = "Could not read the vault file {}: {}; it was left as it is";

// The refused kind comes first, then the served one: for 5 and kHomeDirectory it reads "The folder
// kind 5 is not known here; only the home folder (21) is".
inline constexpr const char* kPathNotServed = "The folder kind {} is not known here; only the home folder ({}) is";
inline constexpr const char* kPathNoHome = "Cannot determine home directory";
inline constexpr const char* kStoreBadPath = "Store path {} must be a plain relative name inside the data folder";
inline constexpr const char* kStoreNoResource = "No store is open under id {}";
inline constexpr const char* kStoreBadFile = "Store file {} holds no JSON object: {}";
inline constexpr const char* kStoreUnreadable = "Could not read store file {}: {}";
// Takes the count before the file name.
inline constexpr const char* kStaleTemporariesRemoved =
    "[vantorel] removed {} temporary files that an interrupted save of {} left";

// The schemes listed here must stay in step with those url_allowed admits.
inline constexpr const char* kOpenerRefused =
    "Opening {} is not allowed: only mailto:, tel:, http:// and https:// addresses can be opened";
inline constexpr const char* kRevealMissing = "{} does not exist";
inline constexpr const char* kRevealRelative = "{} is not an absolute path";

inline constexpr const char* kNoDesktop = "The desktop is not available";
inline constexpr const char* kNoWindow = "There is no window labelled {}";

inline constexpr const char* kUpdaterNotHttps = "Update address {} is not https; updates are only fetched over https";
inline constexpr const char* kUpdaterFetch = "Could not fetch {}: {}";
// The address comes first, then the server's answer, such as 404.
inline constexpr const char* kUpdaterStatus = "Could not fetch {}: the server answered {}";
inline constexpr const char* kUpdaterBadSignature = "The update signature is not valid: {}";
inline constexpr const char* kUpdaterBadManifest = "The update manifest cannot be read: {}";
inline constexpr const char* kUpdaterNoPlatform = "The update has no download for this platform ({})";
inline constexpr const char* kUpdaterNoCheck = "Check for updates before downloading one";
inline constexpr const char* kUpdaterInstall =
    "Installing updates is not supported for this installation: update it with the system's package manager";
inline constexpr const char* kUpdaterNoKey = "No update signing key is configured";
// register_updater fills this with PluginContext::kStateName.
inline constexpr const char* kUpdaterNoContext = "the updater needs the {} state, which is not registered";

}  // namespace vantorel::plugins::msg
