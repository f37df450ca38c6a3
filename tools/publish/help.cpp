/*
 * Holds the command-line help as fixed text and hands it out in three forms: a compact synopsis,
 * an introduction to the commands, and the full help of one command. The texts are compile-time
 * constants private to this file, so nothing has to be set up first and calls share no changing
 * state. The first two forms are views of a constant. The third is put together on request: a
 * table lookup by command name picks the body, and an exit status paragraph is joined to its end.
 * No code ties the texts to each other, so a new command or option has to be written into each one
 * that mentions it.
 */
#include "help.hpp"

#include <array>
#include <utility>

namespace orvane::publish {
namespace {

// Printed exactly as it stands, so the line breaks and the spaces that align continuation lines
// are part of the output. The text begins right after the opening parenthesis, which keeps a blank
// line from appearing before the first word. A raw string ends at the first closing parenthesis
// followed directly by a double quote, so that pair must not occur inside the text; quotes and
// brackets on their own are fine. The synopses here are separate copies of those that open the
// bodies in kCommands.
constexpr std::string_view kUsage = R"(usage:
  orvane-publish keygen KEYFILE
  orvane-publish pubkey KEYFILE
  orvane-publish release --key KEYFILE --from GAME_DIR --to MIRROR_DIR
                         --client-version V --game-exe PATH [--serial N] [--build N]
                         [--launcher FILE --launcher-version V] [--gzip auto|always|never]
                         [--trust-existing] [--deltas N] [--delta-level L]
                         [--expires-in DURATION]
  orvane-publish resign --key KEYFILE --to MIRROR_DIR --expires-in DURATION
  orvane-publish check --pubkey HEX [--deltas] [--warn-within DURATION]
                       [--endpoint URL] [--profile NAME] MIRROR
  orvane-publish decode --pubkey HEX ENVELOPE_FILE
  orvane-publish serve MIRROR_DIR [--bind ADDR] [--port N] [--prefix PATH]
  orvane-publish push --pubkey HEX MIRROR_DIR DEST [DEST] [options]
  orvane-publish prune --pubkey HEX MIRROR_DIR [DEST [DEST]] [--keep N] [--dry-run]
  orvane-publish COMMAND --help
)";

// One entry per command, saying what it is for and leaving its options to the command's own help.
// Names here must be spelled as in kCommands, because the text sends the reader to COMMAND --help
// and that lookup is by exact name. The exit status line at the end is a copy of the one in
// kExits, since this text is returned as it is with nothing joined to it; a change to one has to
// be made in the other too.
constexpr std::string_view kOverview =
    R"(orvane-publish: signed releases of a game folder for the Orvane launcher.

usage: orvane-publish COMMAND [OPTIONS]   (orvane-publish COMMAND --help for its options)

commands:
  keygen   make a signing key file (never overwrites one) and print its public key
  pubkey   print the public key of a key file
  release  publish a game folder into a mirror folder: objects, then the signed manifest.json
  resign   sign the published release again with the next serial and a new expiry
  check    check every object a mirror folder or URL lists: present, length, size, SHA-256,
           and how long the release stays valid
  decode   verify a manifest.json and print what it lists, as JSON
  serve    serve a mirror folder over HTTP on this machine, Range requests included
  push     upload a mirror folder's release to S3-compatible object storage, manifest last
  prune    remove objects and patches that no recent release needs, here and in S3

exit status: 0 done, 1 failed (the reason on standard error), 64 bad arguments
)";

// The ending for the commands other than check. Its leading line break matters: a body in
// kCommands already ends with one, so the second produces the blank line that separates the two
// paragraphs. The numbers are typed by hand and mirror kExitOk, kExitFailure and kExitUsage in
// failure.hpp; changing a constant there does not change what is printed here.
constexpr std::string_view kExits = R"(
exit status: 0 done, 1 failed (the reason on standard error), 64 bad arguments
)";

// The ending for check, which has two more outcomes than the rest: 3 and 4 correspond to
// kExitExpiresSoon and kExitExpired. Both describe a sound release, so a monitor can tell an
// approaching or passed expiry from real damage, which ends with 1. It replaces kExits rather than
// adding to it, and therefore repeats 0, 1 and 64, and it starts with a line break for the same
// reason.
constexpr std::string_view kCheckExits = R"(
exit status: 0 sound, 1 problems found or failed, 3 sound but expiring within
             --warn-within, 4 sound but expired (launchers no longer update from it),
             64 bad arguments
)";

// Pairs of command name and help body, where the name is the lookup key. Bodies leave out the exit
// statuses, which command_help adds, and must end with a line break for the spacing before them to
// work. The size is written out: a tenth entry without raising the 9 does not compile, while
// removing one without lowering it leaves an empty pair, and then an empty command name would
// match. Defaults quoted in the bodies are plain text too, and some depend on each other: prune
// keeps 3 releases because that is the current one plus the 2 that release makes patches from by
// default.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCommands = {{
    {"keygen", R"(usage: orvane-publish keygen KEYFILE

Makes a new Ed25519 signing key, writes its private seed to KEYFILE (64 hex digits,
readable by its owner only) and prints the public key. An existing file is never
overwritten. Keep the key file offline and backed up.

  KEYFILE   where the new key goes; must not exist yet
)"},
    {"pubkey", R"(usage: orvane-publish pubkey KEYFILE

Prints the public key (64 hex digits) of the signing key in KEYFILE: the value the
launcher is built with (ORVANE_MANIFEST_KEY) and that check and decode take.

  KEYFILE   a key file made by keygen
)"},
    {"release", R"(usage: orvane-publish release --key KEYFILE --from GAME_DIR --to MIRROR_DIR
                              --client-version V --game-exe PATH [options]

Lists every regular file of GAME_DIR, stores each distinct content once under
MIRROR_DIR/objects/, and then replaces MIRROR_DIR/manifest.json, signed, in one rename.
Names the launcher refuses, or that collide on Windows, are all listed and nothing is
written. Files dropped since the last release stay on players' disks.

  --key KEYFILE           the signing key (from keygen)
  --from GAME_DIR         the game folder to publish (its .ovlauncher folder is skipped)
  --to MIRROR_DIR         the mirror folder: manifest.json and objects/ go here
  --client-version V      the game version shown to players; must not be empty
  --game-exe PATH         the file Play starts, a path inside GAME_DIR
  --serial N              the release's serial (default: the published one plus one)
  --build N               the game's build number (default 0)
  --launcher FILE         a launcher build to offer with the release
  --launcher-version V    that build's version, exactly as it was built (with --launcher)
  --gzip auto|always|never  store objects compressed: when 10% smaller (auto), always, never
  --trust-existing        take objects already in the store by their length, without
                          reading them back (for very large stores known to be sound)
  --deltas N              make patches from the files of the last N releases (default 2,
                          0 for none); they go to MIRROR_DIR/deltas/ before the manifest
  --delta-level L         zstd level of the patches (default 9)
  --expires-in DURATION   sign an expiry into the release: from DURATION after now on,
                          launchers no longer update from it (the game stays playable)
                          and try the other mirror. A whole number and a unit s, m, h,
                          d or w: 14d, 12h. Re-sign before then with resign; without
                          this option the release never expires

  --next                  publish as the mirror's next release: objects and patches as
                          usual, the signed manifest to MIRROR_DIR/manifest.next.json;
                          manifest.json stays what players install. Launchers that are
                          up to date download it ahead, while the game stays playable.
                          Publishing the same folder later without --next makes it
                          current (same serial, nothing written twice) and removes
                          manifest.next.json once manifest.json is in place
  --available-at TIME     with --next: when it is meant to become current, in UTC
                          (2026-12-20T10:00Z); launchers show it, nothing acts on it

DURATION protects players from a mirror (or a cache in front of one) that keeps serving
an old release: choose a few times the interval at which resign runs, e.g. 7d for a
daily job, so that a missed run or two never stops anyone's updates.
)"},
    {"resign", R"(usage: orvane-publish resign --key KEYFILE --to MIRROR_DIR --expires-in DURATION

Signs the release in MIRROR_DIR/manifest.json again, with the next serial and an expiry
DURATION from now, and prints the new expiry. Nothing else changes: the same files,
objects and patches (the patch index is offered under the new serial as well). Meant for
a scheduled job that keeps a release with an expiry valid between publications. A next
release in MIRROR_DIR/manifest.next.json that the new serial would reach is signed again
first, one serial above it, so that launchers keep what they fetched of it ahead.

  --key KEYFILE           the signing key the release was signed with
  --to MIRROR_DIR         the mirror folder holding the release
  --expires-in DURATION   the new validity from now: a whole number and a unit s, m, h,
                          d or w (14d, 12h)
)"},
    {"check", R"(usage: orvane-publish check --pubkey HEX [--deltas] [--warn-within DURATION]
                            [--endpoint URL] [--profile NAME] MIRROR

Verifies the mirror's manifest.json with the public key and checks every object it
lists: present, transfer length, decompressed size and SHA-256, and the patch index of
the release. Every problem is printed; a URL is read the way the launcher reads it.
A release with an expiry has it printed, and a release that has expired or expires soon
ends with its own exit status, for a monitor to page someone before players notice.

  --pubkey HEX            the publisher's public key, 64 hex digits
  --deltas                also decode every listed patch against its old object and
                          check that it gives the new content
  --warn-within DURATION  what counts as soon: a whole number and a unit s, m, h, d or w
                          (default 1d)
  --endpoint URL, --profile NAME  for an S3 mirror, as push takes them
  MIRROR                  a mirror folder; its http:// or https:// base URL; or an S3
                          destination as push takes it (s3://BUCKET[/PREFIX] or
                          s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX]), read with credentials
)"},
    {"decode", R"(usage: orvane-publish decode --pubkey HEX ENVELOPE_FILE

Decodes and verifies a manifest.json exactly as the launcher does and prints a summary
as JSON; a refused manifest prints the launcher's error record instead.

  --pubkey HEX            the publisher's public key, 64 hex digits
  ENVELOPE_FILE           the manifest.json to read
)"},
    {"serve", R"(usage: orvane-publish serve MIRROR_DIR [--bind ADDR] [--port N] [--prefix PATH]

Serves manifest.json, the objects and the patches of MIRROR_DIR over HTTP, Range requests included,
until Ctrl+C; prints the base URL once it listens. A port in use is an error.

  --bind ADDR             the address to listen on (default 127.0.0.1)
  --port N                the port (default 8080; 0 picks a free one)
  --prefix PATH           the URL path the mirror lives under, e.g. /taldrenor/live
)"},
    {"push", R"(usage: orvane-publish push --pubkey HEX MIRROR_DIR DEST [DEST] [options]

Uploads the release in MIRROR_DIR (made by release) to one or two S3 destinations in
the one order that is always safe: every object and patch it needs, to every
destination, confirmed by a listing; then the release's patch index; then manifest.json,
last, on every destination. A failure stops before manifest.json, so the mirrors keep
serving the previous release whole. A rerun sends only what is missing: objects and
patches are named by their content, so one listed with the right length is kept.

Before the first upload, every compressed object and patch about to go up is checked
against the signed manifest (decompressed, or applied, and hashed): a damaged one stops
the push, named. The manifests and patch indexes sent are the bytes verified at the
start. The folder is locked for the whole push: a release, resign or prune started
meanwhile refuses at once, naming the push, and so does a push while they run.

A destination is s3://BUCKET[/PREFIX], on the endpoint of --endpoint, else
AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, the profile's endpoint_url, else AWS in the
region (AWS_REGION, AWS_DEFAULT_REGION, the profile's region, us-east-1); or
s3:http(s)://HOST[:PORT]/BUCKET[/PREFIX] for a store with its own endpoint (path-style).

Credentials as every S3 tool reads them: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
AWS_SESSION_TOKEN; else the profile (--profile, AWS_PROFILE, or default) of
~/.aws/credentials and ~/.aws/config (or AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE).
Two destinations on two providers: give each its own profile, --profile for the first
and --profile2 for the second (likewise --endpoint and --endpoint2). Secrets are never
printed.

Objects and patches are sent with Cache-Control "public, max-age=31536000, immutable";
manifest.json and the patch indexes with "no-cache" (or --manifest-max-age).

  --pubkey HEX                the publisher's public key: the manifest must verify
  --endpoint URL, --profile NAME    endpoint and profile of the destinations
  --endpoint2 URL, --profile2 NAME  the same for the second destination only
  --parallel N                uploads at once (default 8)
  --multipart-threshold SIZE  files larger than this go up in parts (default 64MiB)
  --part-size SIZE            the size of those parts (default 64MiB, at least 5MiB);
                              a file of more than 10,000 parts gets larger ones
  --manifest-max-age SECONDS  let CDNs keep manifest.json this long (default: no-cache)
  --retries N                 tries again after a network error, 5xx, 429 or SlowDown
                              (default 4, with pauses growing from 0.2 s)
  --verify-remote             read every file back and compare its SHA-256 before the
                              manifest goes up; a damaged one is sent again, once
  MIRROR_DIR                  the mirror folder
  DEST                        one or two destinations
)"},
    {"prune", R"(usage: orvane-publish prune --pubkey HEX MIRROR_DIR [DEST [DEST]] [--keep N] [--dry-run]

Removes from MIRROR_DIR and from the given S3 destinations every object, patch and
patch index that none of the last N published releases uses. The releases are the
publisher's own history in MIRROR_DIR (every manifest release has published), newest
first. What the current manifest and its patch index list always stays. Given
destinations, it also reads what each serves now (manifest.json, manifest.next.json and
their patch indexes, verified with the key) and keeps every file they name, here and
everywhere; without any, it decides from the folder's history alone, and says so. The
folder is locked while it runs, as for release and push.

  --pubkey HEX          the publisher's public key: only manifests that verify count
  --keep N              releases whose files stay (default 3: the current one and the two
                        that release makes patches from by default); a number that would
                        drop a release the current patches start from is refused
  --dry-run             list what would go, and the bytes it would free; remove nothing
  --endpoint URL, --profile NAME, --endpoint2 URL, --profile2 NAME   as for push
  MIRROR_DIR            the mirror folder
  DEST                  S3 destinations that push uploads to
)"},
}};

} // namespace

// The view points at a constant that lives as long as the program, so a caller may keep it without
// copying. The text ends with its own line break.
std::string_view usage_text()
{
    return kUsage;
}

// Like usage_text, it returns a view that stays valid for the whole run and allocates nothing.
std::string_view overview_help()
{
    return kOverview;
}

// The full help of one command, or nothing when the table has no such name, which leaves it to the
// caller to decide how to answer an unknown command. The result is a new string owned by the
// caller, unlike the views above, because two separate constants have to be joined.
std::optional<std::string> command_help(std::string_view command)
{
    // A linear search is enough for a table this small, and it leaves the entries free to stand in
    // reading order instead of sorted by name.
    for (const auto& [name, text] : kCommands) {
        // The match is exact and case-sensitive: "push" is found, while "Push", "pus" and an empty
        // name are not.
        if (name == command) {
            // For "keygen" this gives its body, a blank line and the statuses 0, 1 and 64; for
            // "check" the same shape with 3 and 4 included. The special case hangs on the literal
            // name, so renaming that table entry alone would silently give it the common ending.
            // Both parts are converted to strings first because the standard library long had no +
            // for joining a string and a view.
            return std::string(text) + std::string(name == "check" ? kCheckExits : kExits);
        }
    }
    // Reached only after every entry has been compared. An empty optional keeps an unknown command
    // distinct from one whose help happens to be short.
    return std::nullopt;
}

} // namespace orvane::publish
