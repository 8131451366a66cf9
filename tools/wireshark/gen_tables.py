#!/usr/bin/env python3
"""The dissector's tables, made from the headers the unit and the console are built from.

The block between the GENERATED markers of tools/wireshark/iotsvr.lua is this program's output:
addresses, message ids and MCU commands (src/link/ids.h), the frame constants (src/link/frame.h),
the bootloader's sub-commands and states (src/update/boot.cpp), the DFU opcodes and SLIP bytes
(src/dfu/), the MCU's boot probes (src/dfu/mcu_boot.cpp), the update targets (src/update/ota.h),
the cloud frames' layouts (src/cloud/cloud_frame.h, src/cloud/offline.h) and, for the fields'
units and the commands' names, the checked tables of docs/CLOUD.md.

  gen_tables.py --check   exit 1 (with a diff) when the dissector's block is not what the sources give
  gen_tables.py --write   rewrite the block in place (after a change of a table on the unit's side)
  gen_tables.py           print the block
"""
import difflib
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DISSECTOR = os.path.join(ROOT, "tools", "wireshark", "iotsvr.lua")
BEGIN = "-- BEGIN GENERATED TABLES (tools/wireshark/gen_tables.py --write; do not edit by hand)"
END = "-- END GENERATED TABLES"


class SourceError(Exception):
    pass


def read(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        return f.read()


def strip_comments(text):
    return re.sub(r"//[^\n]*", "", text)


CONST_RE = re.compile(
    r"(?:inline\s+)?constexpr\s+(?:u?int\d+_t|int|unsigned|size_t)\s+(\w+)\s*=\s*([^;{]+);")


def constants(rel, env=None):
    """Integer constants NAME = EXPR of a source file, evaluated in order (expressions may name
    earlier constants, also of other files given in env)."""
    env = dict(env or {})
    out = {}
    for name, expr in CONST_RE.findall(strip_comments(read(rel))):
        if "," in expr:
            continue  # a list of several declarations (offset aliases): not a table
        e = expr.replace("cloud::", "").strip()
        e = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)(?:U|u|ULL|ull|L|l)\b", r"\1", e)
        e = re.sub(r"\b0([0-7]+)\b", r"0o\1", e)  # C's octal literals
        if not re.fullmatch(r"[\w\s+\-*/()<>]+", e):
            continue
        try:
            value = eval(e, {"__builtins__": {}}, env)  # noqa: S307 (our own headers)
        except (NameError, SyntaxError, TypeError, ZeroDivisionError):
            continue
        if isinstance(value, float):
            value = int(value)
        env[name] = out[name] = value
    return out


def prefixed(rel, prefix, width):
    """(NAME, value, comment) of the constants 'inline constexpr uintW_t PREFIX... = 0x..;  // c'."""
    rows = []
    pat = re.compile(r"inline constexpr uint%d_t %s(\w+) = (0x[0-9A-Fa-f]+);[ \t]*(?://[ \t]*(.*))?"
                     % (width, prefix))
    for m in pat.finditer(read(rel)):
        rows.append((m.group(1), int(m.group(2), 16), (m.group(3) or "").strip()))
    if not rows:
        raise SourceError("%s: no %s constants" % (rel, prefix))
    return rows


def enum(rel, name):
    m = re.search(r"enum\s+%s\s*:\s*\w+\s*\{([^}]*)\}" % name, strip_comments(read(rel)))
    if not m:
        raise SourceError("%s: no enum %s" % (rel, name))
    rows = []
    for item in m.group(1).split(","):
        item = item.strip()
        if not item:
            continue
        k, v = [s.strip() for s in item.split("=")]
        rows.append((k, int(v, 0)))
    return rows


def doc_table(name):
    """Rows of the table after '<!-- check: NAME -->' in docs/CLOUD.md (header and rule left out)."""
    lines = read("docs/CLOUD.md").splitlines()
    try:
        i = lines.index("<!-- check: %s -->" % name)
    except ValueError:
        raise SourceError("docs/CLOUD.md: no table %s" % name)
    rows = []
    seen = 0
    for line in lines[i + 1:]:
        if not line.startswith("|"):
            if seen:
                break
            continue
        seen += 1
        if seen <= 2:
            continue
        rows.append([c.strip().replace("`", "") for c in line.strip().strip("|").split("|")])
    return rows


def lua_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def block():
    out = [BEGIN]

    def emit(line=""):
        out.append(line)

    def id_table(lua_name, rows, width):
        emit("local %s = {" % lua_name)
        for name, value, comment in rows:
            tail = ", %s" % lua_str(comment) if comment else ""
            emit("  [0x%0*X] = { %s%s }," % (width, value, lua_str(name), tail))
        emit("}")

    # --- link frame -----------------------------------------------------------------------
    id_table("ADDRESSES", prefixed("src/link/ids.h", "ADDR_", 8), 2)
    id_table("MESSAGE_IDS", prefixed("src/link/ids.h", "MSG_", 16), 4)
    id_table("MCU_COMMANDS", prefixed("src/link/ids.h", "MCU_CMD_", 8), 2)
    id_table("MCU_WATCHDOG", prefixed("src/link/ids.h", "MCU_WDG_", 8), 2)

    frame = constants("src/link/frame.h")
    emit("local FRAME = {")
    for key, name in [("start", "kFrameStart"), ("stop", "kFrameEnd"), ("overhead", "kFrameOverhead"),
                      ("mcu_start", "kMcuCmdStart"), ("mcu_overhead", "kMcuCmdOverhead"),
                      ("ble_overhead", "kBlePackageOverhead")]:
        if name not in frame:
            raise SourceError("src/link/frame.h: no %s" % name)
        emit("  %s = %d," % (key, frame[name]))
    emit("}")

    # The unit's receivers: how long a line may pause inside a frame before the partial frame is
    # dropped (the dissector joins a frame cut over two packets only within that time).
    lines = dict((m[0], (int(m[1]), int(m[2]))) for m in re.findall(
        r"inline constexpr AssemblyVariant k(\w+)Assembly\{(\d+), LengthRule::k\w+, (\d+)\};",
        strip_comments(read("src/link/frame.h"))))
    if set(lines) != {"Mcu", "Bus", "Factory"}:
        raise SourceError("src/link/frame.h: the three assembly variants not found (%s)" % sorted(lines))
    emit("local RECEIVERS = {")
    for key, name in [("bus", "Bus"), ("mcu", "Mcu"), ("factory", "Factory")]:
        emit("  %s = { buffer = %d, byte_timeout_ms = %d }," % (key, lines[name][0], lines[name][1]))
    emit("}")

    # --- bootloaders of the bike devices ----------------------------------------------------
    boot = constants("src/update/boot.cpp")
    subs = [(k[len("kSub"):].upper(), v) for k, v in boot.items() if k.startswith("kSub")]
    states = [(k[len("kState"):].upper(), v) for k, v in boot.items() if k.startswith("kState")]
    if len(subs) < 5 or len(states) < 3 or "kBootGeneration" not in boot:
        raise SourceError("src/update/boot.cpp: sub-commands, states or generation not found")
    emit("local BOOT_SUBCOMMANDS = {")
    for k, v in subs:
        emit("  [0x%02X] = %s," % (v, lua_str(k)))
    emit("}")
    emit("local BOOT_STATES = {")
    for k, v in states:
        emit("  [%d] = %s," % (v, lua_str(k)))
    emit("}")
    emit("local BOOT_GENERATION = %d" % boot["kBootGeneration"])

    # --- BLE chip DFU -------------------------------------------------------------------------
    ops = enum("src/dfu/dfu_serial.h", "DfuOpcode")
    emit("local DFU_OPCODES = {")
    for k, v in ops:
        emit("  [0x%02X] = %s," % (v, lua_str(re.sub(r"(?<!^)(?=[A-Z])", "_", k[len("kDfuOp"):]).upper())))
    emit("}")
    dfu = constants("src/dfu/dfu_serial.h")
    slip = constants("src/dfu/slip.h")
    emit("local DFU = { success = %d, obj_command = %d, obj_data = %d," % (
        dfu["kDfuResultSuccess"], dfu["kDfuObjCommand"], dfu["kDfuObjData"]))
    emit("  slip_end = 0x%02X, slip_esc = 0x%02X, slip_esc_end = 0x%02X, slip_esc_esc = 0x%02X }" % (
        slip["kSlipEnd"], slip["kSlipEsc"], slip["kSlipEscEnd"], slip["kSlipEscEsc"]))
    probe = strip_comments(read("src/dfu/mcu_boot.cpp"))

    def probe_cmd(name):
        m = re.search(r"%s\[\]\s*=\s*\{([^}]*)\}" % name, probe)
        if not m:
            raise SourceError("src/dfu/mcu_boot.cpp: no %s" % name)
        return [int(b, 0) for b in m.group(1).split(",")]
    probes = constants("src/dfu/mcu_boot.cpp")
    emit("local MCU_BOOT = { app_version = 0x%02X, switch_to_boot = 0x%02X, app_version_answer = 0x%02X,"
         " switch_answer = 0x%02X }" % (probe_cmd("kAppVersionCmd")[3], probe_cmd("kSwitchCmd")[3],
                                        probes["kAppVersionAnswer"], probes["kSwitchAnswer"]))

    # --- cloud frames ---------------------------------------------------------------------------
    cf_text = strip_comments(read("src/cloud/cloud_frame.h"))
    cloud = constants("src/cloud/cloud_frame.h")
    offline = constants("src/cloud/offline.h", cloud)
    topics = dict(re.findall(r'inline constexpr const char (kTopic\w+)\[\] = "([^"]*)";', cf_text))
    emit("local TOPICS = {")
    for k in sorted(topics):
        emit("  %s = %s," % (k[len("kTopic"):], lua_str(topics[k])))
    emit("}")
    emit("local CLOUD = {")
    for name in ["kHeaderLen", "kOffVersion", "kOffMessageId", "kOffRestLen", "kOffCmdTarget", "kOffCmdId",
                 "kOffCmdDataLen", "kOffCmdBody", "kMaxCmdBody", "kOffOtaTarget", "kOffOtaDataLen",
                 "kOffOtaAddress", "kOffOtaRespResult", "kOtaRespLen", "kTelemetryLen", "kTelemetryRestLen",
                 "kExtraLen", "kExtraRestLen"]:
        if name not in cloud:
            raise SourceError("src/cloud/cloud_frame.h: no %s" % name)
        emit("  %s = %d," % (name[1:], cloud[name]))
    emit("}")
    emit("local OFFLINE = {")
    for name in ["kOfflineStart", "kOfflineLongLength", "kOfflineHeaderLen", "kOfflineMinRecord",
                 "kOfflineMaxRecord", "kOffStoredTime", "kOffStoredRecord", "kStoredRecordLen"]:
        if name not in offline:
            raise SourceError("src/cloud/offline.h: no %s" % name)
        emit("  %s = %d," % (name[1:], offline[name]))
    emit("}")

    # Telemetry: the layout of the shared table, the content (units, signs) of the documented one.
    fields = re.findall(r'\{"(\w+)",\s*(\d+),\s*(\d+),\s*FieldType::k(\w+)\}', cf_text)
    doc = {r[3]: r for r in doc_table("telemetry")}
    if not fields or len(fields) != len(doc):
        raise SourceError("kTelemetryFields (%d) and docs/CLOUD.md telemetry (%d) differ" % (len(fields), len(doc)))
    emit("local TELEMETRY_FIELDS = {")
    for name, off, width, kind in fields:
        row = doc.get(name)
        if row is None or row[0] != off or row[1] != width or row[2] != kind.lower():
            raise SourceError("telemetry field %s: docs/CLOUD.md says %s" % (name, row))
        emit("  { name = %s, offset = %s, width = %s, kind = %s, text = %s }," % (
            lua_str(name), off, width, lua_str(kind.lower()), lua_str(row[4])))
    emit("}")

    spans = re.findall(r'\{"(\w+)",\s*(\d+),\s*(\d+),\s*(true|false)\}', cf_text)
    doc = {r[3]: r for r in doc_table("extra")}
    if not spans or len(spans) != len(doc):
        raise SourceError("kExtraFields and docs/CLOUD.md extra differ")
    emit("local EXTRA_FIELDS = {")
    for name, off, width, text in spans:
        row = doc.get(name)
        if row is None or row[0] != off or row[1] != width:
            raise SourceError("extra-data field %s: docs/CLOUD.md says %s" % (name, row))
        emit("  { name = %s, offset = %s, width = %s, text = %s, about = %s }," % (
            lua_str(name), off, width, text, lua_str(row[4])))
    emit("}")

    cmds = {v: k for k, v in enum("src/cloud/cloud_frame.h", "CmdId") if v != 0}
    doc = {int(r[0]): r[1] for r in doc_table("commands")}
    if set(cmds) != set(doc):
        raise SourceError("CmdId %s and docs/CLOUD.md commands %s differ" % (sorted(cmds), sorted(doc)))
    emit("local COMMANDS = {")
    for v in sorted(cmds):
        emit("  [%d] = { %s, %s }," % (v, lua_str(cmds[v][len("kCmd"):]), lua_str(doc[v])))
    emit("}")

    targets = {v: k[len("kOtaTarget"):].upper() for k, v in constants("src/update/ota.h").items()
               if k.startswith("kOtaTarget")}
    if not targets:
        raise SourceError("src/update/ota.h: no kOtaTarget constants")
    order = {r[2]: r[3] for r in doc_table("ota-order")}
    if "target" not in order:
        raise SourceError("docs/CLOUD.md ota-order: no target row")
    emit("local OTA_TARGETS = {")
    for v in sorted(targets):
        emit("  [%d] = %s," % (v, lua_str(targets[v])))
    emit("}")
    emit("local OTA_TARGET_ABOUT = %s" % lua_str(order["target"]))
    out.append(END)
    return "\n".join(out) + "\n"


def main():
    try:
        text = block()
    except (SourceError, OSError, KeyError, ValueError) as e:
        print("gen_tables: %s" % e, file=sys.stderr)
        return 2
    if len(sys.argv) == 1:
        sys.stdout.write(text)
        return 0
    with open(DISSECTOR, encoding="utf-8") as f:
        lua = f.read()
    b, e = lua.find(BEGIN), lua.find(END)
    if b < 0 or e < b:
        print("gen_tables: no generated block in %s" % DISSECTOR, file=sys.stderr)
        return 2
    e += len(END) + 1
    current = lua[b:e]
    if sys.argv[1] == "--check":
        if current == text:
            return 0
        sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                                   "iotsvr.lua (checked in)", "from the unit's tables"))
        print("gen_tables: the dissector's tables differ from the unit's: run "
              "tools/wireshark/gen_tables.py --write", file=sys.stderr)
        return 1
    if sys.argv[1] == "--write":
        with open(DISSECTOR, "w", encoding="utf-8") as f:
            f.write(lua[:b] + text + lua[e:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
