#!/usr/bin/python3
"""The bilingual MTEXT of the driver, read by an MTEXT parser written elsewhere (ezdxf's).

    mtext_heights.py --notes-cli PATH --demo-service PATH [--report XML]

Runs the built driver against the local demo service on drawings whose groups have several
paragraphs, in the bilingual and the translated-only mode, and parses every group's
"bilingual_text" with ezdxf.tools.text.MTextParser. Each line must stand at its own height:
a source line at the group's height (1), a translation line at the relative scale, whatever
came before it in the group; and each line must show the text it stands for (a brace or a
backslash of a translation shows as itself and does not reach the lines after it).

Exit status 0 when every check holds, 1 when one fails, 77 (skipped) when /usr/bin/python3
has no ezdxf. With --report it also leaves a GoogleTest-style XML report, so that the test
command lists a skip with its reason.
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from xml.sax.saxutils import quoteattr

SKIPPED = 77
TOKEN = "mtext-heights-token"
TOKEN_KEY = "__IfcmmfsWwgwe__"

# Paragraph sources whose pseudo-translation ("[EN] " + source) is well-formed MTEXT: shown as
# written, a code of the source (a colour in its own group) working in both lines.
PLAIN_ENTITIES = [
    {"handle": "M1", "type": "MTEXT",
     "text": "说明：\\P1. 本图尺寸以毫米为单位。\\P2. 标高以米为单位。",
     "style": "Standard", "height": 3.5, "rotation": 0.0, "insert_point": [100.0, 200.0, 0.0],
     "width": 120.0},
    {"handle": "T1", "type": "TEXT", "text": "钢筋混凝土柱", "style": "Standard", "height": 2.5,
     "rotation": 0.0, "insert_point": [50.0, 80.0]},
    {"handle": "T2", "type": "TEXT", "text": "{\\C1;截面}尺寸详见结构图", "style": "Standard",
     "height": 2.5, "rotation": 0.0, "insert_point": [50.0, 76.0]},
    {"handle": "T3", "type": "TEXT", "text": "消防通道", "style": "HZ", "height": 5.0,
     "rotation": 90.0, "insert_point": [300.0, 40.0]},
]
PLAIN_SHOWN = [["说明：", "1. 本图尺寸以毫米为单位。", "2. 标高以米为单位。"],
               ["钢筋混凝土柱", "截面尺寸详见结构图"],
               ["消防通道"]]

# Translations that are not well-formed MTEXT on their own: a lone closing or opening brace,
# a trailing backslash, a font code without its closing semicolon, a trailing caret (which with
# the next character makes one control character). Their sources are no
# well-formed MTEXT either, so these run in the translated-only mode, which shows no source.
ODD_ENTITIES = [
    {"handle": "D%d" % i, "type": "TEXT", "text": text, "style": "Standard", "height": 2.5,
     "rotation": 0.0, "insert_point": [0.0, -4.0 * i]}
    for i, text in enumerate(["门}窗", "梁{", "墙\\", "\\fArial 柱", "x^", "板"])
]
ODD_SHOWN = [["门}窗", "梁{", "墙\\", "\\fArial 柱", "x^", "板"]]


def drawing(entities, base, target, mode):
    return {"task_type": "translate_cad_notes", "task_id": "", "source_lang": "zh",
            "target_lang": "en", "dwg_name": "plan.dwg", "dwg_dir": "",
            "original_text_height_scale": base, "translation_text_height_scale": target,
            "line_spacing_factor": 1.2, "output_mode": mode, "entities": entities}


def expected_lines(shown_groups, relative, mode):
    """Per group: the (text, height) of each line the MTEXT must show."""
    out = []
    for shown in shown_groups:
        lines = []
        for source in shown:
            if mode == "bilingual":
                lines.append((source, 1.0))
            lines.append(("[EN] " + source, relative))
        out.append(lines)
    return out


def shown_lines(mtext, parser_class, token_type):
    """The (text, heights) of each line of an MTEXT text as the parser reads it."""
    lines = [["", set()]]
    for token in parser_class(mtext):
        if token.type == token_type.NEW_PARAGRAPH:
            lines.append(["", set()])
        elif token.type == token_type.WORD:
            lines[-1][0] += token.data
            lines[-1][1].add(round(token.ctx.cap_height, 9))
        elif token.type in (token_type.SPACE, token_type.NBSP):
            lines[-1][0] += " "
    return [(text, heights) for text, heights in lines]


class DemoService:
    def __init__(self, program, work):
        port_file = work / "service.port"
        self.log = open(work / "service.log", "wb")
        self.process = subprocess.Popen(
            [program, "--token", TOKEN, "--port-file", str(port_file)],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not (port_file.exists() and port_file.read_text().strip()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the demo service did not start")
            time.sleep(0.02)
        self.port = int(port_file.read_text().strip())

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


def run_driver(notes_cli, work, env, name, document):
    folder = work / name
    folder.mkdir()
    (folder / "drawing.json").write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    result = subprocess.run([notes_cli, "-i", str(folder / "drawing.json"), "--task-id", name],
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    outputs = list(folder.glob("*/%s_out.json" % name))
    if result.returncode != 0 or len(outputs) != 1:
        raise RuntimeError("notes_cli failed (%d): %s %s" % (
            result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return json.loads(outputs[0].read_text(encoding="ascii"))


def check_run(output, shown_groups, base, target, mode, parser_class, token_type):
    failures = []
    relative = target / base
    wanted = expected_lines(shown_groups, relative, mode)
    groups = output["groups"]
    if len(groups) != len(wanted):
        return ["%d groups, expected %d" % (len(groups), len(wanted))]
    for group, lines in zip(groups, wanted):
        got = shown_lines(group["bilingual_text"], parser_class, token_type)
        label = "%s %s %g/%g %r" % (group["group_id"], mode, base, target, group["bilingual_text"])
        if [text for text, _ in got] != [text for text, _ in lines]:
            failures.append("%s: lines %r, expected %r" % (
                label, [text for text, _ in got], [text for text, _ in lines]))
            continue
        for (text, heights), (_, height) in zip(got, lines):
            if len(heights) != 1 or not math.isclose(next(iter(heights)), height, rel_tol=1e-9):
                failures.append("%s: line %r at heights %s, expected %g" % (
                    label, text, sorted(heights), height))
    return failures


def write_report(path, cases, skipped_reason=None):
    if not path:
        return
    rows = []
    for name, failures in cases:
        body = ""
        if skipped_reason is not None:
            body = "<skipped message=%s/>" % quoteattr("mtext_heights.py\n" + skipped_reason)
        elif failures:
            body = "<failure message=%s/>" % quoteattr("\n".join(failures))
        rows.append('    <testcase classname="MtextHeights" name=%s>%s</testcase>' % (
            quoteattr(name), body))
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text('<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n'
                          '  <testsuite name="MtextHeights">\n%s\n  </testsuite>\n</testsuites>\n'
                          % "\n".join(rows), encoding="utf-8")


RUNS = [
    # name, entities, shown texts, base scale, target scale, mode
    ("bilingual_1_072", PLAIN_ENTITIES, PLAIN_SHOWN, 1.0, 0.72, "bilingual"),
    ("translated_1_072", PLAIN_ENTITIES, PLAIN_SHOWN, 1.0, 0.72, "translated_only"),
    ("bilingual_072_036", PLAIN_ENTITIES, PLAIN_SHOWN, 0.72, 0.36, "bilingual"),
    ("translated_odd_072", ODD_ENTITIES, ODD_SHOWN, 1.0, 0.72, "translated_only"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notes-cli", required=True)
    parser.add_argument("--demo-service", required=True)
    parser.add_argument("--report")
    args = parser.parse_args()

    try:
        from ezdxf.tools.text import MTextParser, TokenType
    except ImportError as error:
        reason = ("%s has no ezdxf (%s): install Debian's python3-ezdxf (scripts/setup does)"
                  % (sys.executable, error))
        print("SKIPPED: " + reason)
        write_report(args.report, [(name, []) for name, *_ in RUNS], reason)
        return SKIPPED

    work = Path(tempfile.mkdtemp(prefix="ztmh"))
    service = None
    cases = []
    try:
        service = DemoService(args.demo_service, work)
        auth = work / "auth"
        auth.mkdir(mode=0o700)
        (auth / "localStorage.json").write_text(json.dumps(
            {TOKEN_KEY: {"tokenid": 1, "token": TOKEN, "uid": "mtext"}}, indent=2))
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZT_") and k != "BROWSER"}
        env.update({"ZT_API_BASE_URL": "http://127.0.0.1:%d" % service.port,
                    "ZT_AUTH_ROOT": str(auth), "ZT_CONFIG_DATA_ROOT": str(work / "cfg"),
                    "ZT_LOG_ROOT": str(work / "logs"), "ZT_CONFIG_DIR": str(work / "conf")})
        for name, entities, shown, base, target, mode in RUNS:
            output = run_driver(args.notes_cli, work, env, name,
                                drawing(entities, base, target, mode))
            failures = check_run(output, shown, base, target, mode, MTextParser, TokenType)
            cases.append((name, failures))
            for failure in failures:
                print("FAIL %s: %s" % (name, failure))
            if not failures:
                print("ok %s" % name)
    finally:
        if service:
            service.close()
        shutil.rmtree(work, ignore_errors=True)
    write_report(args.report, cases)
    return 1 if any(failures for _, failures in cases) else 0


if __name__ == "__main__":
    sys.exit(main())
