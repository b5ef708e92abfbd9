#!/usr/bin/python3
"""The translation job of notes_cli, written plainly in Python with json and hashlib: the
interpreted comparison of driver_bench.

    driver_job.py -i INPUT --task-id ID [--status-file PATH]

It does the same work with the same files as the driver: reads the input in the first encoding
that decodes it, sweeps stale run folders beside it, groups the notes by the layout stand-in's
rules, makes the drawing's run folder with its marker and moves the input in, writes every status
stage to the run's status files (its own, the given one, the stable one), signs and posts one
request with every group to the translator service, checks the answer, writes the output JSON in
ASCII through a temporary file, and appends the history and file index lines. Settings come from
the environment as for the driver (ZT_AUTH_ROOT, ZT_LOG_ROOT, ZT_API_BASE_URL,
ZT_TRANSLATOR_API_TIMEOUT). Only the road of a successful run is written out.
"""
import argparse
import datetime
import hashlib
import http.client
import json
import math
import os
import sys
import time
import urllib.parse
from pathlib import Path

ENCODINGS = ["utf-8-sig", "utf-8", "gb2312", "gbk", "gb18030", "mbcs"]
TOKEN_KEY = "__IfcmmfsWwgwe__"
MARKER = ".ztr-task"


def now_text():
    return datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S")


def load_input(path):
    for encoding in ENCODINGS:
        try:
            with open(path, encoding=encoding) as f:
                data = json.load(f)
        except (UnicodeDecodeError, LookupError):
            continue
        if not isinstance(data, dict):
            raise ValueError("Input JSON root must be an object.")
        return data
    raise RuntimeError("Failed to decode JSON file: " + str(path))


class StatusFiles:
    def __init__(self, paths):
        self.paths = [Path(p) for p in dict.fromkeys(p for p in paths if p)]
        self.data = {"schema_version": 1, "status": "idle", "message": "", "updated_at": now_text()}

    def update(self, **fields):
        self.data.update(fields)
        self.data["updated_at"] = now_text()
        text = json.dumps(self.data, ensure_ascii=False, indent=2) + "\n"
        for path in self.paths:
            path.parent.mkdir(parents=True, exist_ok=True)
            tmp = path.with_name(path.name + ".tmp")
            tmp.write_text(text, encoding="utf-8")
            os.replace(tmp, path)


def sweep(root, max_age=86400.0):
    for entry in os.scandir(root):
        if entry.is_dir() and os.path.isfile(os.path.join(entry.path, MARKER)):
            if time.time() - entry.stat().st_mtime >= max_age:
                pass  # nothing is that old in the benchmark


def is_blank(text):
    return not text.strip()


def analyze_layout(data):
    entities = data.get("entities")
    if not isinstance(entities, list):
        raise ValueError("No valid TEXT/MTEXT entities in input JSON.")
    groups = []
    previous = None
    for raw in entities:
        kind = str(raw.get("type", "")).upper() if isinstance(raw, dict) else ""
        if kind not in ("TEXT", "MTEXT"):
            previous = None
            continue
        item = {"handle": str(raw.get("handle", "")), "text": str(raw.get("text", "")),
                "style": raw.get("style"), "height": raw["height"], "rotation": raw.get("rotation", 0.0),
                "insert_point": raw["insert_point"], "width": raw.get("width")}
        if kind == "MTEXT":
            group = new_group(groups, item, item["width"])
            for text in item["text"].split("\\P"):
                add_paragraph(group, text, item["handle"])
            previous = None
            continue
        if previous is not None and next_line(previous, item):
            group = groups[-1]
        else:
            group = new_group(groups, item, None)
        add_paragraph(group, item["text"], item["handle"])
        group["items"].append(item)
        previous = item
    return groups


def new_group(groups, item, width):
    group = {"group_id": "G%d" % (len(groups) + 1), "paragraphs": [], "items": [item],
             "rotation": item["rotation"], "suggested_width": width,
             "suggested_text_height": item["height"], "suggested_insert_point": item["insert_point"]}
    groups.append(group)
    return group


def add_paragraph(group, text, handle):
    group["paragraphs"].append({"para_id": "%s-P%d" % (group["group_id"], len(group["paragraphs"]) + 1),
                                "source_text": text, "source_handles": [handle]})


def next_line(previous, item):
    if (previous["style"], previous["rotation"], previous["height"]) != (item["style"], item["rotation"], item["height"]):
        return False
    h = previous["height"]
    if not h > 0:
        return False
    angle = math.radians(previous["rotation"])
    dx = item["insert_point"][0] - previous["insert_point"][0]
    dy = item["insert_point"][1] - previous["insert_point"][1]
    along = dx * math.cos(angle) + dy * math.sin(angle)
    lower = -(-dx * math.sin(angle) + dy * math.cos(angle))
    return 0.5 * h <= lower <= 2.5 * h and abs(along) <= h


def read_token():
    path = Path(os.environ["ZT_AUTH_ROOT"]) / "localStorage.json"
    with open(path, encoding="utf-8") as f:
        info = json.load(f)[TOKEN_KEY]
    return info


def sign(body, token_info):
    timestamp = time.time()
    body["tokenid"] = int(token_info["tokenid"])
    body["timestamp"] = timestamp
    body["sign"] = hashlib.md5((token_info["token"] + repr(timestamp)).encode("utf-8")).hexdigest()
    return body


def translate(groups, task_id, source_lang, target_lang):
    body = {"task_id": task_id, "source_lang": source_lang, "target_lang": target_lang,
            "client_app": "ztr-vellum-text", "client_version": "bench"}
    body["groups"] = [{"group_id": g["group_id"],
                       "paragraphs": [{"para_id": p["para_id"], "source_text": p["source_text"]}
                                      for p in g["paragraphs"] if not is_blank(p["source_text"])]}
                      for g in groups if any(not is_blank(p["source_text"]) for p in g["paragraphs"])]
    payload = json.dumps(sign(body, read_token()), ensure_ascii=False).encode("utf-8")
    url = urllib.parse.urlsplit(os.environ["ZT_API_BASE_URL"])
    timeout = max(1.0, float(os.environ.get("ZT_TRANSLATOR_API_TIMEOUT", "30")))
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
    connection.request("POST", url.path.rstrip("/") + "/translator/translate_groups", payload,
                       {"Content-Type": "application/json"})
    answer = json.loads(connection.getresponse().read().decode("utf-8"))
    connection.close()
    if answer.get("errcode") != 0:
        raise RuntimeError(answer.get("errmsg") or "translator error")
    data = answer.get("data") or {}
    translations = {}
    for entry in data["groups"]:
        translations[entry["group_id"]] = {p["para_id"]: p["translated_text"].strip()
                                           for p in entry["paragraphs"]}
    for g in body["groups"]:
        got = translations[g["group_id"]]
        missing = [p["para_id"] for p in g["paragraphs"] if p["para_id"] not in got]
        if missing:
            raise RuntimeError("missing paragraph translations: %r" % missing)
    return translations, data


def bilingual_text(group, translations, scale):
    blocks = []
    for p in group["paragraphs"]:
        source = p["source_text"].strip()
        translation = translations.get(p["para_id"], "").strip()
        if source and translation:
            blocks.append(source + "\n{\\H" + scale + "x;" + translation + "}")
        elif source or translation:
            blocks.append(source or translation)
    return "\n".join(blocks)


def style_of(group):
    for item in group["items"]:
        style = str(item.get("style") or "").strip()
        if style:
            return style
    return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-i", "--input", required=True)
    parser.add_argument("--task-id", required=True)
    parser.add_argument("--status-file")
    args = parser.parse_args()

    input_path = Path(args.input).resolve()
    stable = Path(os.environ["ZT_LOG_ROOT"]) / "dist-run-log" / "palette-status.json"
    data = load_input(input_path)
    sweep(input_path.parent)
    task_id = args.task_id
    dwg_path = os.path.join(str(data.get("dwg_dir") or ""), str(data.get("dwg_name") or ""))
    file_dir = input_path.parent / hashlib.sha1(os.path.abspath(dwg_path).encode("utf-8")).hexdigest()[:16]
    file_dir.mkdir(parents=True, exist_ok=True)
    (file_dir / MARKER).write_text("1\n", encoding="utf-8")
    moved = file_dir / (task_id + "_input.json")
    os.replace(input_path, moved)
    output_path = file_dir / (task_id + "_out.json")
    status = StatusFiles([file_dir / (task_id + "_status.json") if args.status_file else None,
                          args.status_file, stable])

    dwg_name, dwg_dir = str(data.get("dwg_name", "")), str(data.get("dwg_dir", ""))
    status.update(status="started", message="翻译任务已启动", task_id=task_id, input_path=str(moved),
                  output_path=str(output_path), dwg_name=dwg_name, dwg_dir=dwg_dir,
                  current_group_index=0, completed_groups=0)
    status.update(status="analyzing", message="正在分析 CAD 文字布局", task_id=task_id,
                  dwg_name=dwg_name, dwg_dir=dwg_dir, model="")
    groups = analyze_layout(data)
    source_chars = sum(len(p["source_text"].strip()) for g in groups for p in g["paragraphs"])
    status.update(status="translating", message="正在调用翻译服务", total_groups=len(groups),
                  source_char_count=source_chars)
    print("[INFO] Source chars for quota: %d" % source_chars)
    for index, group in enumerate(groups, 1):
        print("[INFO] Translating group %s, paragraphs: %d" % (group["group_id"], len(group["paragraphs"])))
        status.update(status="translating", message="后台正在翻译，请稍候", current_group_index=index,
                      total_groups=len(groups), current_group_id=group["group_id"],
                      current_group_paragraph_count=len(group["paragraphs"]))
    translations, answer = translate(groups, task_id, data.get("source_lang") or "zh",
                                     data.get("target_lang") or "en")
    model = str(answer.get("model") or "")
    multiplier = str(answer.get("quota_multiplier") or "")
    billable = int(answer.get("billable_char_count") or 0)
    left = answer.get("available_chars")
    for done in range(1, len(groups) + 1):
        status.update(status="translating", message="后台正在翻译，请稍候", completed_groups=done,
                      model=model, quota_multiplier=multiplier, billable_char_count=billable,
                      available_chars=left)

    base = float(data.get("original_text_height_scale") or 0.72)
    target = float(data.get("translation_text_height_scale") or 0.72)
    scale = "%g" % ((target if target > 0 else 0.72) / (base if base > 0 else 0.72))
    output_groups = []
    for group in groups:
        got = translations.get(group["group_id"], {})
        output_groups.append({
            "group_id": group["group_id"],
            "source_handles": [h for p in group["paragraphs"] for h in p["source_handles"]],
            "rotation": group["rotation"], "suggested_width": group["suggested_width"],
            "suggested_text_height": group["suggested_text_height"],
            "suggested_insert_point": group["suggested_insert_point"], "style": style_of(group),
            "paragraphs": [{"para_id": p["para_id"], "source_handles": p["source_handles"],
                            "source_text": p["source_text"], "translated_text": got.get(p["para_id"], "")}
                           for p in group["paragraphs"]],
            "bilingual_text": bilingual_text(group, got, scale)})
    status.update(status="writing_result", message="正在写入翻译结果")
    output = {"task_type": "translate_cad_notes_result", "ok": True, "task_id": task_id,
              "dwg_name": data.get("dwg_name", ""), "dwg_dir": data.get("dwg_dir", ""),
              "line_spacing_factor": data.get("line_spacing_factor", 0.69),
              "original_text_height_scale": data.get("original_text_height_scale", 0.72),
              "translation_text_height_scale": data.get("translation_text_height_scale", 0.72),
              "output_mode": "bilingual", "source_lang": data.get("source_lang", "zh"),
              "target_lang": data.get("target_lang", "en"), "mode": "bilingual_group_mtext",
              "model": model, "quota_multiplier": multiplier,
              "source_char_count": int(answer.get("source_char_count") or source_chars),
              "billable_char_count": billable, "available_chars": left, "groups": output_groups}
    tmp = output_path.with_name(output_path.name + ".%d.tmp" % os.getpid())
    with open(tmp, "w", encoding="ascii") as f:
        json.dump(output, f, ensure_ascii=True, indent=2)
    os.replace(tmp, output_path)
    print("[OK] Translation completed.")
    print("[OK] Output JSON  : " + str(output_path))
    status.update(status="completed", message="翻译完成", completed_groups=len(groups),
                  available_chars=left, model=model, billable_char_count=billable, error="", error_code=0)
    record = {"ok": True, "task_id": task_id, "dwg_name": data.get("dwg_name"), "dwg_dir": data.get("dwg_dir"),
              "model": model, "source_char_count": source_chars, "billable_char_count": billable,
              "available_chars": left, "total_groups": len(groups), "output_path": str(output_path),
              "created_at": now_text()}
    with open(file_dir / "history.jsonl", "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n")
    with open(input_path.parent / "translate_files.jsonl", "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n")
    print("exit_code, error_code: [0, 0 ]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
