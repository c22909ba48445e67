#pragma once
// A locally set-up reference engine for tests: a virtual-environment style
// interpreter, an engine folder with every file the video workers' identity
// covers, and "reference-engine.json" in a runtime folder naming them. The
// reference worker and every video reader are the same stand-in program,
// which does what the behaviour file says.
//
// Behaviour keys, all optional (steps run in this order):
//   "progress": [{"path": relative to the request's "output" folder,
//                 "json": value | "text": raw text, "mtime": Unix seconds,
//                 "delay": seconds to wait before writing it}]
//   "hold": true: wait until release() is called (at most 60 s)
//   "append": {"lrc" | "audio" | absolute path: text}: appended to the
//             request's lyrics or media file, or to that file, mid-run
//   "sleep": seconds
//   "times": proposed times of the rows, by row (null for none)
//   "duration": the result's "duration" (default 180.0)
//   "result": keys set over the default result; "result_drop": keys removed;
//   "result_raw": text written instead; "no_result": true writes none
//   "stderr": text; "exit": exit code (default 0)
// The default "app-result.json", written into the request's "output" folder
// (created): "alignment_device" "cpu", "video_used" (true for the readers,
// false for the reference worker), "gpu_preparation" false, "identity"
// {"audio_sha256", "lrc_sha256"} hashed by the worker from the request's files
// when it starts (null for a file it cannot read), "rows" one
// {"index", "proposed_time", "text"} per timed lyric line of the request's
// "lrc" file, "duration", "engine", "engine_format", "seconds",
// "preparation_seconds", "alignment_seconds".
// Every start appends {"script", "args", "cwd", "pid", "env", "request"} to
// the starts log; "env" holds the GPU switches and "PYTHONFAULTHANDLER".
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/json.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

inline constexpr const char* kReferenceStandIn = R"PY(#!/usr/bin/python3
import hashlib, json, os, re, sys, time
ROLE = %ROLE%
HERE = %HERE%
args = sys.argv[1:]
def arg_after(name):
    return args[args.index(name) + 1] if name in args[:-1] else None
try:
    with open(os.path.join(HERE, "behaviour.json"), encoding="utf-8") as f:
        b = json.load(f)
except FileNotFoundError:
    b = {}
request_path = arg_after("--request")
try:
    with open(request_path, encoding="utf-8") as f:
        request = json.load(f)
except (OSError, TypeError, ValueError) as e:
    request, request_error = None, e
GPU = ("CUDA_VISIBLE_DEVICES", "RAVO_REFERENCE_GPU", "RAVO_VIDEO_OCR_GPU", "RAVO_VIDEO_GPU", "PYTHONFAULTHANDLER")
with open(os.path.join(HERE, "starts.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps({"script": os.path.abspath(__file__), "args": args, "cwd": os.getcwd(), "pid": os.getpid(),
                        "env": {k: os.environ.get(k) for k in GPU}, "request": request}) + "\n")
if request is None:
    sys.stderr.write("cannot read the request: %s\n" % request_error)
    sys.exit(2)

def sha256(path):
    try:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        return h.hexdigest()
    except (OSError, TypeError):
        return None

TAG = re.compile(r"\[([0-9]+):([0-5][0-9])(?:[.:]([0-9]{1,3}))?\]")
OFFSET = re.compile(r"(?i)^\s*\[offset:([+-]?[0-9]+)\]\s*$")
HEADER = re.compile(r"^\s*\[[a-zA-Z][a-zA-Z0-9_-]*:.*\]\s*$")
def lyric_rows(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except (OSError, TypeError, ValueError):
        return []
    lines = text.lstrip("\ufeff").split("\n")
    if lines[-1] == "":
        lines.pop()
    offset, rows = 0.0, []
    for line in lines:
        line = line[:-1] if line.endswith("\r") else line
        m = OFFSET.match(line)
        if m:
            offset = int(m.group(1)) / 1000
            continue
        rest, times = line.lstrip(), []
        while (m := TAG.match(rest)):
            times.append(int(m.group(1)) * 60 + int(m.group(2)) + (float("0." + m.group(3)) if m.group(3) else 0.0))
            rest = rest[m.end():]
        if times:
            rows += [[t, rest] for t in times]
        elif line.strip() and not HEADER.match(line):
            rows.append([None, line])
    times = b.get("times", [])
    return [{"index": i, "text": text,
             "proposed_time": times[i] if i < len(times) else (None if t is None else t + offset)}
            for i, (t, text) in enumerate(rows)]

audio, lrc, out = request.get("audio"), request.get("lrc"), request.get("output")
identity = {"audio_sha256": sha256(audio), "lrc_sha256": sha256(lrc)}
rows = lyric_rows(lrc)
if out:
    os.makedirs(out, exist_ok=True)

def put(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".standin-part"
    with open(temporary, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(temporary, (mtime, mtime))
    os.replace(temporary, path)

for p in b.get("progress", []):
    if p.get("delay"):
        time.sleep(p["delay"])
    data = p["text"].encode() if "text" in p else json.dumps(p.get("json", {})).encode()
    put(os.path.join(out, p["path"]), data, p.get("mtime"))
if b.get("hold"):
    release, deadline = os.path.join(HERE, "release"), time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.01)
for target, text in b.get("append", {}).items():
    with open(request.get(target) if target in ("audio", "lrc") else target, "a", encoding="utf-8") as f:
        f.write(text)
if b.get("sleep"):
    time.sleep(b["sleep"])

result = {"alignment_device": "cpu", "video_used": ROLE == "video", "gpu_preparation": False, "identity": identity,
          "rows": rows, "duration": b.get("duration", 180.0), "engine": "reference-standin",
          "engine_format": "reference-standin-v1", "seconds": 1.5, "preparation_seconds": 0.5,
          "alignment_seconds": 1.0}
result.update(b.get("result", {}))
for key in b.get("result_drop", []):
    result.pop(key, None)
if "result_raw" in b:
    put(os.path.join(out, "app-result.json"), b["result_raw"].encode())
elif not b.get("no_result"):
    put(os.path.join(out, "app-result.json"), json.dumps(result, ensure_ascii=False).encode())
if b.get("stderr"):
    sys.stderr.write(b["stderr"])
    sys.stderr.flush()
sys.exit(b.get("exit", 0))
)PY";

// Every video reader the engine's configuration can select.
inline constexpr const char* kStandinReaders[] = {
    "guarded", "fused",          "elastic", "complete", "streaming",  "accelerated",  "elastic_gpu",
    "caption", "motion",         "phrase",  "phrase_fast", "phrase_numeric", "context", "audio",
    "audio_fast", "audio_stream", "audio_lookup", "appearance", "wrapped", "soft"};

// The starts logged in `here`, in start order; a line still being written is
// left for the next look.
inline std::vector<Json> standin_starts(const std::filesystem::path& here) {
    std::vector<Json> out;
    std::ifstream in(here / "starts.jsonl", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        out.push_back(Json::parse(text.substr(at, end - at)));
    }
    return out;
}

struct ReferenceStandin {
    std::filesystem::path runtime;        // holds "reference-engine.json"
    std::filesystem::path venv;           // the interpreter's environment
    std::filesystem::path python;         // venv/bin/python3
    std::filesystem::path site_packages;  // venv/lib/python3.11/site-packages
    std::filesystem::path root;           // the engine folder ("root")
    std::filesystem::path worker;         // the reference worker ("worker")
    std::filesystem::path here;           // behaviour file, starts log, release mark

    // Lays the engine out under `base` and names it in `runtime_dir`'s
    // "reference-engine.json", with `options` (videoQuality, switches, ...)
    // set over "python", "worker" and "root".
    ReferenceStandin(const std::filesystem::path& base, const std::filesystem::path& runtime_dir,
                     const Json& options = Json::object())
        : runtime(runtime_dir),
          venv(base / "venv"),
          python(venv / "bin" / "python3"),
          site_packages(venv / "lib" / "python3.11" / "site-packages"),
          root(base / "engine"),
          worker(root / "reference_worker.py"),
          here(base / "standin") {
        std::filesystem::create_directories(here);
        executable(python, "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        for (const char* package : {"numpy-1.26.0", "onnxruntime-1.17.1", "PyYAML-6.0.1", "requests-2.31.0"}) {
            write_file(site_packages / (std::string(package) + ".dist-info") / "METADATA",
                       std::string("Metadata-Version: 2.1\nName: ") + package + "\n");
        }
        write_file(site_packages / "numpy" / "__init__.py", "");

        write_file(root / "tools" / "align_reference_v307.py", "# engine check\n");
        write_file(root / "tools" / "common.py", "SAMPLE_RATE = 16000\n");
        write_file(root / "apps/ra-vo/reference/support.py", "");
        write_file(root / "apps/ra-vo/fast/word_chain_guard.py", "GUARD = 1\n");
        write_file(root / "apps/ra-vo/benchmark/metrics.py", "");
        write_file(root / "src/lrc_aligner/__init__.py", "");
        write_file(root / ".deps/vietocr-lab/vietocr/__init__.py", "");
        write_file(root / ".deps/vietocr-lab/vietocr/predictor.py", "");
        write_file(root / ".deps/rapidocr-lab/rapidocr/__init__.py", "");
        write_file(root / ".models/rapidocr-lab/det.onnx", "det-model");
        write_file(root / ".models/rapidocr-lab/rec.onnx", "rec-model");
        const auto dataset = root / "outputs/dataset-lab-2026-10-24/ocr-rich";
        write_file(dataset / "selected-frames.json", "[]");
        write_file(dataset / "selection.json", Json{{"path", (dataset / "selected-frames.json").string()}}.dump());
        write_file(dataset / "cpu-export/karaoke-temporal.cpu.ts", "temporal-model");

        install(worker, "reference");
        install(root / "apps/ra-vo/reference/video_worker.py", "video");
        for (const char* name : kStandinReaders) install(reader(name), "video");
        configure(options);
    }

    // Rewrites "reference-engine.json" with `options` over the three paths.
    void configure(const Json& options = Json::object()) const {
        Json config{{"python", python.string()}, {"worker", worker.string()}, {"root", root.string()}};
        merge_json_object(config, options);
        write_file(runtime / "reference-engine.json", config.dump());
    }

    // The script of the video reader `name` ("guarded", "fused", ...).
    std::filesystem::path reader(std::string_view name) const {
        return root / "apps/ra-vo/fast" / ("video_worker_" + std::string(name) + ".py");
    }

    // What the stand-in does on its next starts.
    void behave(const Json& behaviour) const { write_file(here / "behaviour.json", behaviour.dump()); }

    // Lets a run that holds go on.
    void release() const { write_file(here / "release", ""); }

    // One entry per start, in start order; a line still being written is
    // left for the next look.
    std::vector<Json> starts() const { return standin_starts(here); }

private:
    static void executable(const std::filesystem::path& path, std::string_view text) {
        write_file(path, text);
        ::chmod(path.c_str(), 0755);
    }

    void install(const std::filesystem::path& path, std::string_view role) const {
        std::string text = kReferenceStandIn;
        const auto put = [&](std::string_view key, const std::string& value) {
            text.replace(text.find(key), key.size(), Json(value).dump());
        };
        put("%ROLE%", std::string(role));
        put("%HERE%", here.string());
        executable(path, text);
    }
};

// A request as the reference step writes it, for a run folder `output`:
// media and lyrics files are written beside it under `folder`.
inline Json standin_request(const std::filesystem::path& folder, std::string_view lrc = "[00:01.00]a\n[00:02.50]b\n",
                            std::string_view media = "media-bytes") {
    write_file(folder / "media.mp4", media);
    write_file(folder / "original.lrc", lrc);
    return Json{{"artist", ""},
                {"audio", (folder / "media.mp4").string()},
                {"language", "vi"},
                {"lockIdentity", nullptr},
                {"locks", Json::array()},
                {"lrc", (folder / "original.lrc").string()},
                {"output", (folder / "run").string()},
                {"reference", Json::object()},
                {"title", "Song"}};
}

}  // namespace veldra::test
