/*
 * Gives the steps one way to report a failure and one way to take turns. A text is composed first
 * and wrapped into an Error second, so code that must hold a failure as a string for a while, as
 * the model pull does, uses the same format as code that returns it at once. SetupLock::run calls
 * enter, then the step, then leave on both the normal and the throwing path. The template has to
 * live here, while the state behind enter and leave stays in the .cpp.
 */
#pragma once
// The memory engine's failures and its one lock.
//
// Every failure of a memory-engine step is one text, "[memory:AREA:CODE] "
// and a sentence for the user; the page reads area and code out of it. The
// sentences live here, one constant each, so the steps and the tests share
// the same words.
//
// `SetupLock` serialises the steps that change the engine's installation,
// its running process or its model folder. A holder that ends by an
// exception poisons it for the rest of the process's life: whatever it was
// doing may be half done, so later steps refuse rather than build on it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::memory_engine {

// Joins the parts without checking them: "model", "disk_full" and "Full." give
// "[memory:model:disk_full] Full.". A colon or closing bracket inside area or code would blur
// where that part ends.
std::string memory_error_text(std::string_view area, std::string_view code,
                              std::string_view message);
// Area `service`, code `process_exited`.
std::string memory_error_text(std::string_view message);

// All three parameters have the same type, so swapped arguments still compile; the order is area,
// code, message.
inline Error memory_error(std::string_view area, std::string_view code, std::string_view message) {
    return err(memory_error_text(area, code, message));
}

// A failure of installing the engine: area `install`.
inline Error install_error(std::string_view code, std::string_view message) {
    return memory_error("install", code, message);
}

// "exit code: N": decimal below 2^31, else lower-case hexadecimal with 0x.
std::string exit_code_text(std::uint32_t code);

// The category word of a system error description ("No such file or
// directory" gives NotFound), for messages that name the kind of failure.
std::string error_kind_word(std::string_view system_text);

namespace msg {
// service
inline constexpr std::string_view kHttpClient = "Cannot initialize local memory connection.";
// The port is written into this literal and into kApiStatus, kNotCompatible, kStartupTimeout and
// process_exited, so a change of port has to touch them too.
inline constexpr std::string_view kUnreachable =
    "Ollama is not responding on local port 11434. Retry memory setup.";
inline constexpr std::string_view kApiStatus =
    "Local port 11434 did not return a working Ollama API.";
inline constexpr std::string_view kInvalidData = "The local memory service returned invalid data.";
inline constexpr std::string_view kNotCompatible = "Port 11434 is not a compatible Ollama service.";
inline constexpr std::string_view kSetupLockStart = "Memory setup was interrupted. Retry setup.";
// The answer of set_ollama_models_path once any earlier step has thrown while holding the setup
// lock.
inline constexpr std::string_view kSetupLockFolder = "Memory configuration was interrupted. Retry.";
inline constexpr std::string_view kNotInstalled =
    "No working Ollama installation was found. Retry memory setup to install it.";
inline constexpr std::string_view kLogFolder =
    "Cannot create the local memory log folder. Check permissions.";
inline constexpr std::string_view kLogFile =
    "Cannot write the local memory service log. Check permissions.";
inline constexpr std::string_view kLogHandle = "Cannot initialize memory diagnostics.";
// The kind stands in parentheses: "NotFound" gives "Cannot start Ollama (NotFound)." and then the
// advice. error_kind_word yields words of this form.
std::string spawn_failed(std::string_view kind);
// The 45 seconds are only text here; changing them does not change how long anything waits.
inline constexpr std::string_view kStartupTimeout =
    "Ollama did not become ready within 45 seconds. Inspect the local Ollama server.log, check "
    "port 11434, and retry.";
// Formats the code through exit_code_text, so 1 gives "Ollama exited during startup (exit code:
// 1)."
std::string process_exited(std::uint32_t exit_code);
// For a setting file that exists but cannot be opened or read through. A missing file is no
// failure: it means that no folder was saved.
inline constexpr std::string_view kModelPathUnreadable =
    "Cannot read the configured model folder. Set a valid model folder in Settings, then retry.";
// For a setting file that was read but is not JSON, or is JSON of another kind than a string.
inline constexpr std::string_view kModelPathBadFile =
    "The saved model-folder configuration is invalid. Choose the model folder again in Settings.";
// For a saved string that check_model_folder refuses. It shares the code `model_path_invalid` with
// kModelPathBadFile, so only the sentence tells the two apart.
inline constexpr std::string_view kModelPathNotAbsolute =
    "The saved model folder must be an absolute folder path. Choose it again in Settings.";
// The same check applied to a newly chosen path, before anything on disk is touched.
inline constexpr std::string_view kModelPathRejected =
    "Choose an absolute model-folder path without control characters.";
// Used when the path cannot be written as JSON, which happens for bytes that are not valid UTF-8.
inline constexpr std::string_view kModelPathEncode = "Cannot encode the model-folder setting.";
inline constexpr std::string_view kModelFolderCreate =
    "Cannot create the model folder. Check permissions and available disk space.";
inline constexpr std::string_view kModelFolderNotWritable =
    "The selected model folder is not writable. Choose another folder.";
// Concerns the engine's own folder, where model-path.json is kept, not the model folder the user
// chose.
inline constexpr std::string_view kEngineFolderCreate =
    "Cannot save the model-folder setting. Check your user-folder permissions.";
// This and the next three sentences follow the order of saving: write the pending file, remove the
// old previous file, move the current setting aside, put the pending file in its place.
inline constexpr std::string_view kPendingWrite =
    "Cannot save the model-folder setting. Check disk space and permissions.";
inline constexpr std::string_view kPreviousRemove =
    "Cannot replace the previous model-folder setting.";
inline constexpr std::string_view kCurrentReplace = "Cannot replace the model-folder setting.";
// Returned after the attempt to move the earlier setting back into place.
inline constexpr std::string_view kActivate =
    "Cannot activate the model-folder setting. Previous setting was preserved.";
// Takes the place of a model-folder step's own sentence when the system reports a full disk, and
// goes with the code `disk_full`. kPullDiskFull uses that code too, but under area `model`.
inline constexpr std::string_view kDiskFull =
    "There is not enough disk space for local memory setup. Free space on your user/model drive "
    "and retry; existing models are preserved.";
inline constexpr std::string_view kWorkerStart = "Memory startup was interrupted. Retry setup.";
inline constexpr std::string_view kWorkerFolder = "Saving the model folder was interrupted. Retry.";
// install
inline constexpr std::string_view kHomeUnavailable = "Cannot locate your user folder.";
inline constexpr std::string_view kWorkerInstall =
    "Memory installation was interrupted. Retry setup.";
inline constexpr std::string_view kReinstallRunning =
    "Ollama is already running. Reinstall will not stop or replace an active engine. Quit Ollama "
    "yourself, then retry Reinstall Engine.";
inline constexpr std::string_view kInstallDownloading =
    "Downloading the official Ollama engine to your user folder. No administrator access is "
    "required.";
inline constexpr std::string_view kInstallDone = "Memory engine installed and validated.";
inline constexpr std::string_view kReleaseUrl =
    "The ollamaReleaseUrl setting must be an https address of the Ollama release folder.";
inline constexpr std::string_view kReleaseAsset =
    "The ollamaReleaseAsset setting must be a plain file name such as ollama-linux-amd64.tgz.";
inline constexpr std::string_view kDigestMissing =
    "Set ollamaReleaseSha256 in the settings to the SHA-256 of the Ollama release archive; the "
    "engine is not installed unchecked.";
// A SHA-256 digest has 256 bits and a hexadecimal digit carries 4, hence 64 digits.
inline constexpr std::string_view kDigestMalformed =
    "The ollamaReleaseSha256 setting must be 64 hexadecimal digits.";
inline constexpr std::string_view kDigestMismatch =
    "The downloaded Ollama archive does not match the ollamaReleaseSha256 setting. Nothing was "
    "unpacked or run; check the setting and retry.";
inline constexpr std::string_view kInstallFolder =
    "Cannot create the memory engine folder. Check user-folder permissions and free space.";
inline constexpr std::string_view kStagingClear =
    "A previous incomplete installation cannot be cleared. Close other setup windows and retry.";
inline constexpr std::string_view kStagingCreate =
    "Cannot create the temporary memory installation folder.";
inline constexpr std::string_view kDownloadClient = "Cannot initialize engine download.";
inline constexpr std::string_view kDownloadFailed =
    "Cannot download Ollama. Check your internet connection or proxy, then retry.";
// A function rather than a constant because the status is part of the sentence, as in pull_status
// and embedding_failed.
std::string download_status(int status);
inline constexpr std::string_view kDownloadCreate =
    "Cannot save engine download. Check free disk space and permissions.";
inline constexpr std::string_view kDownloadInterrupted =
    "Engine download was interrupted. Retry; incomplete files will not be used.";
inline constexpr std::string_view kDownloadFlush =
    "Cannot finish saving engine download. Check disk space.";
inline constexpr std::string_view kDownloadIncomplete =
    "Incomplete memory engine download. Retry setup.";
inline constexpr std::string_view kArchiveUnreadable = "Cannot read downloaded engine archive.";
inline constexpr std::string_view kArchiveInvalid =
    "Downloaded engine archive is damaged. Retry setup.";
inline constexpr std::string_view kArchiveEntry = "Cannot read engine archive entry.";
inline constexpr std::string_view kUnsafeArchive =
    "Engine archive contains an unsafe path. Installation stopped.";
inline constexpr std::string_view kExtractFailed =
    "Cannot extract memory engine. Check free disk space and retry.";
inline constexpr std::string_view kExtractFolders =
    "Cannot create engine folders. Check free space.";
inline constexpr std::string_view kBinaryInvalid =
    "The downloaded memory engine cannot run. Check operating-system support and retry.";
inline constexpr std::string_view kMarkerWrite = "Cannot finish saving the memory engine.";
inline constexpr std::string_view kPreviousClear =
    "Cannot clear the previous memory engine. Close Ollama and retry.";
inline constexpr std::string_view kEngineInUse =
    "The managed memory engine is in use. Close Ollama and retry; existing models are preserved.";
inline constexpr std::string_view kPublishFailed =
    "Cannot activate the downloaded memory engine. Existing installation was preserved.";
// model
inline constexpr std::string_view kWorkerModelCheck =
    "Memory model check was interrupted. Retry setup.";
inline constexpr std::string_view kWorkerModelList =
    "Memory model listing was interrupted. Retry setup.";
inline constexpr std::string_view kWorkerModelPull = "Model download was interrupted. Retry setup.";
// For a pull request that got no response head at all; once there is a status, pull_status speaks
// instead.
inline constexpr std::string_view kPullRequestFailed =
    "Cannot download the memory model. Check internet access, free disk space and Ollama logs, "
    "then retry.";
std::string pull_status(int status);
// For a progress line that is not JSON. An empty line counts as one, since an empty text does not
// parse.
inline constexpr std::string_view kPullInvalidLine =
    "Ollama returned invalid download progress. Retry setup.";
// For a stream that broke off, and also for a progress line that is not valid UTF-8.
inline constexpr std::string_view kPullInterrupted =
    "Model download was interrupted. Retry setup; Ollama resumes existing downloads.";
// For a stream that ended in order but without a "success" line, and for a model still not listed
// as installed after one.
inline constexpr std::string_view kPullIncomplete =
    "The requested model is not fully installed. Retry setup to resume its download.";
// This sentence and the next two are picked by classify_pull_error from phrases in the server's
// own error text.
inline constexpr std::string_view kPullDiskFull =
    "There is not enough space for the memory model. Free space on your Ollama model drive and "
    "retry; the download can resume.";
inline constexpr std::string_view kPullPermission =
    "Ollama cannot write its model folder. Check the Ollama model-folder permissions, then retry.";
// A 412 answer to the pull request itself has the same code, `engine_outdated`, but carries the
// pull_status sentence.
inline constexpr std::string_view kPullOutdated =
    "This model requires a newer Ollama version. Update Ollama, then retry memory setup. No "
    "running engine was stopped.";
// The fallback for a server error in which no known phrase is found.
inline constexpr std::string_view kPullServerFailed =
    "Ollama could not download this model. Check network access, free disk space and local "
    "Ollama logs, then retry.";
// verify
inline constexpr std::string_view kEmbeddingUnreachable =
    "The memory model did not answer. Check available RAM and retry memory setup.";
std::string embedding_failed(int status);
// Shares the code `embedding_invalid` with kEmbeddingInvalid: this one is for a body that is not
// JSON, the other for JSON without a usable vector.
inline constexpr std::string_view kEmbeddingNotJson =
    "Memory returned invalid embedding data. Retry model setup.";
inline constexpr std::string_view kEmbeddingInvalid =
    "Memory returned an empty or invalid embedding. Retry model setup.";
inline constexpr std::string_view kWorkerVerify =
    "Memory verification was interrupted. Retry setup.";
}  // namespace msg

// Has no data members, so copies and separate objects are all the same lock. It is not recursive:
// a step that calls run again waits for itself and never returns.
class SetupLock {
  public:
    // Runs `step` while holding the lock, waiting for any other holder. When
    // the lock is poisoned the answer is the memory error `setup_lock` of
    // `area` with `poisoned_message`, and `step` does not run. An exception
    // from `step` poisons the lock and goes on to the caller.
    template <class T>
    Result<T> run(std::string_view area, std::string_view poisoned_message,
                  const std::function<Result<T>()>& step);

    // A snapshot that does not wait for a running step; the answer may be out of date as soon as
    // it is returned. Nothing sets the flag back to false.
    bool poisoned() const;

  private:
    // A true answer must be matched by exactly one leave. After false there must be none, as leave
    // would clear `held` under a holder that may still be running.
    bool enter();  // false when poisoned (the lock is not held then)
    void leave(bool fault);
};

// The process's one memory setup lock.
SetupLock& memory_setup_lock();

// T has to be named in the call, as in run<std::string>, because a lambda does not let the
// compiler deduce it through std::function.
template <class T>
Result<T> SetupLock::run(std::string_view area, std::string_view poisoned_message,
                         const std::function<Result<T>()>& step) {
    if (!enter()) return memory_error(area, "setup_lock", poisoned_message);
    try {
        // A step that returns a failed Result has ended normally and does not poison the lock.
        // Only an exception does, so a refused path or a full disk leaves later steps free to run.
        Result<T> r = step();
        leave(false);
        return r;
    } catch (...) {
        // Without this call `held` would stay true and later callers would wait forever. It comes
        // before the rethrow so that the lock is already free when the caller handles the
        // exception.
        leave(true);
        throw;
    }
}

}  // namespace qv::memory_engine
