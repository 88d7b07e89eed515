/*
 * Runs the CLI's model listing, parses it into ids with display names and shares one answer among
 * concurrent callers. Under the mutex a caller takes the fresh cached list, joins a run in
 * progress or registers its own. The slow CLI call itself happens with the mutex released.
 */
#include "agy/official_models.hpp"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "core/lines.hpp"
#include "core/text.hpp"
#include "agy/cli.hpp"

namespace quelt_lib::account_switch {

namespace {

using Listing = core::Result<std::vector<OfficialModel>>;

// Holds the list of one path at a time: a good list for another path replaces it. `running` can
// hold several paths at once.
struct Cache {
  std::mutex mu;
  std::string path;
  std::chrono::steady_clock::time_point filledAt;
  std::vector<OfficialModel> models;
  // The run of `agy models` under way for a path: callers that miss meanwhile wait for it.
  std::map<std::string, std::shared_future<Listing>, std::less<>> running;
};

// Never freed, so the mutex stays usable while static objects are destroyed at exit.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '@' || c == '_';
}

// The first white-space character (Unicode) of a trimmed line: where its id ends.
std::optional<size_t> first_space(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    size_t len = 1;
    const unsigned char b = static_cast<unsigned char>(line[i]);
    // The lead byte gives the character's length: an ideographic space (E3 80 80) is tested as 3
    // bytes and trims to nothing.
    if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
    len = std::min(len, line.size() - i);
    if (core::text::trim(line.substr(i, len)).empty()) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::vector<OfficialModel> parse_official_models(std::string_view output) {
  std::vector<OfficialModel> models;
  for (std::string_view line : core::text::split_lines(output)) {
    line = core::text::trim(line);
    if (line.empty() || line.starts_with("Fetching ")) continue;
    std::optional<size_t> space = first_space(line);
    // A line of a single word has no display name and is dropped.
    if (!space) continue;
    std::string_view id = line.substr(0, *space);
    bool ok = !id.empty();
    for (char c : id) ok = ok && id_char(c);
    if (!ok) continue;
    if (id.size() > 6 && id.starts_with("wrenko/")) continue;
    models.push_back({std::string(id), std::string(core::text::trim(line.substr(*space))), "native"});
  }
  return models;
}

core::Result<std::vector<OfficialModel>> list_official_models(std::string_view agyPath) {
  Cache& c = cache();
  std::promise<Listing> promise;
  std::shared_future<Listing> other;
  {
    std::lock_guard lock(c.mu);
    if (!c.models.empty() && c.path == agyPath &&
        std::chrono::steady_clock::now() - c.filledAt < std::chrono::seconds(300)) {
      return c.models;
    }
    if (auto run = c.running.find(agyPath); run != c.running.end()) {
      other = run->second;
    } else {
      // Registered under the same lock as the lookup, so two callers cannot both start a run for
      // one path.
      c.running.emplace(std::string(agyPath), promise.get_future().share());
    }
  }
  // Waiters share a failure as well; they do not retry.
  if (other.valid()) return other.get();
  Listing listing = [&]() -> Listing {
    auto output = runtime::run_agy_cli(agyPath, {"models"});
    QUELT_RETURN_IF_ERROR(output);
    return parse_official_models(*output);
  }();
  {
    std::lock_guard lock(c.mu);
    // A failed or empty listing leaves the cache as it was, so a later call runs agy again.
    if (listing && !listing->empty()) {
      c.path = std::string(agyPath);
      c.filledAt = std::chrono::steady_clock::now();
      c.models = *listing;
    }
    c.running.erase(c.running.find(agyPath));
  }
  // Waiters hold their own copies of the future, so erasing the entry first does not cut them off.
  promise.set_value(listing);
  return listing;
}

}  // namespace quelt_lib::account_switch
