// The artifact commands of the front end: a conversation's artifacts from disk, and the artifact
// centre over artifacts.db.
#pragma once

namespace quelt_lib::artifacts {

// Installs the bodies of artifacts_list, artifacts_read, artifact_refresh, artifact_cancel,
// artifact_search, artifact_favorite, artifact_open and artifact_action.
void install_artifact_commands();

}  // namespace quelt_lib::artifacts
