#pragma once
// Stand-ins for the downloader and the aligner, installed in a runtime
// folder exactly where the real programs go. Each does what its behaviour
// file in that folder says.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

// Behaviour file keys, all optional:
//   "stdout": lines to print; "line_interval": seconds from one of those
//   lines to the next (default 0: all at once), kept to a schedule so a
//   write held up by a full pipe is caught up rather than added on;
//   "stdout_raw": text written as it is;
//   "stdout_bytes": that many bytes of filler on standard output
//   "media": write the output file; "info": the ".info.json" value,
//   "info_raw": its text (downloader)
//   "lrc": text for "--output"; "result": the ".alignment.json" value (aligner)
//   "sleep": seconds; "stderr": text; "signal": end by this signal;
//   "exit": exit code; "grandchild": start a long sleep beside itself
//   "fifos": names of files in the output folder left as FIFOs;
//   "links": {name: target} files in the output folder left as links
// Every call appends {"tool","event","args","lrc"} lines to calls.jsonl and
// writes its process ids to <tool>.pids.
inline constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, signal, subprocess, sys, time
TOOL = %TOOL%
HERE = %HERE%
def note(event, extra=None):
    entry = {"tool": TOOL, "event": event, "args": sys.argv[1:]}
    entry.update(extra or {})
    with open(os.path.join(HERE, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
try:
    with open(os.path.join(HERE, TOOL + ".json")) as f:
        b = json.load(f)
except FileNotFoundError:
    b = {}
args = sys.argv[1:]
def arg_after(name):
    return args[args.index(name) + 1] if name in args else None
extra = {}
if TOOL == "aligner" and arg_after("--lrc"):
    with open(arg_after("--lrc"), encoding="utf-8", newline="") as f:
        extra["lrc"] = f.read()
note("start", extra)
pids = [os.getpid()]
if b.get("grandchild"):
    pids.append(subprocess.Popen(["sleep", "60"]).pid)
with open(os.path.join(HERE, TOOL + ".pids"), "w") as f:
    f.write(" ".join(map(str, pids)))
out = sys.stdout.buffer
interval = b.get("line_interval", 0)
due = time.monotonic()
for line in b.get("stdout", []):
    out.write(line.encode() + b"\n"); out.flush()
    if interval:
        due += interval
        time.sleep(max(0, due - time.monotonic()))
if "stdout_raw" in b:
    out.write(b["stdout_raw"].encode()); out.flush()
if b.get("stdout_bytes"):
    out.write(b"x" * b["stdout_bytes"]); out.flush()
if TOOL == "yt-dlp":
    template = arg_after("-o")
    ext = "mp4" if "--merge-output-format" in args else "mp3"
    if b.get("media"):
        with open(template.replace("%(ext)s", ext), "wb") as f:
            f.write(b"media")
    meta = template.replace("%(ext)s", "info.json")
    if "info_raw" in b:
        with open(meta, "w") as f:
            f.write(b["info_raw"])
    elif "info" in b:
        with open(meta, "w") as f:
            json.dump(b["info"], f)
else:
    output = arg_after("--output")
    if "lrc" in b:
        with open(output, "w", encoding="utf-8") as f:
            f.write(b["lrc"])
    if "result" in b:
        with open(output[:-len(".lrc")] + ".alignment.json", "w") as f:
            json.dump(b["result"], f)
def left(name):
    path = os.path.join(os.path.dirname(arg_after("-o" if TOOL == "yt-dlp" else "--output")), name)
    if os.path.lexists(path):
        os.unlink(path)
    return path
for name in b.get("fifos", []):
    os.mkfifo(left(name))
for name, target in b.get("links", {}).items():
    os.symlink(target, left(name))
if b.get("sleep"):
    time.sleep(b["sleep"])
if b.get("stderr"):
    sys.stderr.write(b["stderr"]); sys.stderr.flush()
note("end")
if b.get("signal"):
    os.kill(os.getpid(), b["signal"])
sys.exit(b.get("exit", 0))
)PY";

// Writes "yt-dlp", "qjs" and "aligner/aligner" into `runtime`.
inline void install_standins(const std::filesystem::path& runtime) {
    std::filesystem::create_directories(runtime / "aligner");
    write_file(runtime / platform::executable_name("qjs"), "");
    const auto install = [&](const std::filesystem::path& path, const std::string& tool) {
        std::string text = kStandIn;
        const auto put = [&](std::string_view key, const std::string& value) {
            text.replace(text.find(key), key.size(), Json(value).dump());
        };
        put("%TOOL%", tool);
        put("%HERE%", runtime.string());
        write_file(path, text);
        ::chmod(path.c_str(), 0755);
    };
    install(runtime / platform::executable_name("yt-dlp"), "yt-dlp");
    install(runtime / "aligner" / platform::executable_name("aligner"), "aligner");
}

// What the stand-in `tool` ("yt-dlp" or "aligner") does on its next runs.
inline void set_standin_behaviour(const std::filesystem::path& runtime, const std::string& tool, const Json& behaviour) {
    write_file(runtime / (tool + ".json"), behaviour.dump());
}

// True once no process with this id is left (reaped or never there).
inline bool process_gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // A zombie has ended even if nobody has reaped it yet.
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

}  // namespace veldra::test
