#!/usr/bin/env python3
"""An independent check of the `kernel eval` and `parser eval` goldens.

It is written from the documented rules of the two commands and of the
operations named below, not from zelk's code: for each golden named on the
command line it reads the golden's input, works out the document the command
has to print, and compares that with the golden's expected file byte for byte.
Where a message is worded by the JSON reader (whose wording is the reader's
own), only the failure code and the " at line L column C" position are checked.

usage: check_eval_goldens.py kernel|parser GOLDEN_DIR NAME...

Exits 0 when every named golden was checked and agrees; 1 otherwise. A golden
whose operation this checker does not model is a failure, never a skip.
"""

import json
import re
import sys

# --------------------------------------------------------------------------
# Text helpers

WHITE_SPACE = set(
    [chr(c) for c in range(0x09, 0x0E)]
    + ["\x20", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


def trim(text):
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    return text[start:end]


def trim_start(text):
    start = 0
    while start < len(text) and text[start] in WHITE_SPACE:
        start += 1
    return text[start:]


def ascii_upper(text):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in text)


def byte_key(text):
    return text.encode("utf-8")


class NotModelled(Exception):
    pass


class ReadError(Exception):
    pass


class EvalError(Exception):
    """An operation's failure: the code and message of its error document."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


# --------------------------------------------------------------------------
# Reading JSON text into the buffered form: objects keep every member in
# document order (repeats included), integers stay integers.


class Obj(list):
    """A JSON object as its list of (key, value) members in document order."""


JSON_SPACE = " \t\n\r"


def parse_int(text):
    value = int(text)
    if -(2**63) <= value < 2**64:
        return value
    return float(text)


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


DECODER = json.JSONDecoder(object_pairs_hook=Obj, parse_int=parse_int, parse_constant=refuse_constant)


def position(text, offset):
    """Line (counting line feeds) and column (bytes since the last one, the
    byte at `offset` included) of a byte offset; column 0 at end of input."""
    data = text.encode("utf-8")
    byte_offset = len(text[:offset].encode("utf-8"))
    line = data.count(b"\n", 0, byte_offset) + 1
    last = data.rfind(b"\n", 0, byte_offset)
    column = byte_offset - (last + 1)
    if byte_offset < len(data):
        column += 1
    return line, column


class JsonTextError(Exception):
    def __init__(self, kind, line, column):
        super().__init__(kind)
        self.kind = kind
        self.line = line
        self.column = column


def read_first_value(text):
    """The first JSON value of `text` and the offset after it."""
    start = 0
    while start < len(text) and text[start] in JSON_SPACE:
        start += 1
    if start == len(text):
        line, column = position(text, len(text))
        raise JsonTextError("end of input", line, column)
    try:
        return DECODER.raw_decode(text, start)
    except (json.JSONDecodeError, ValueError):
        raise NotModelled("a JSON syntax error other than an empty text")


def trailing_offset(text, end):
    """The offset of the first character after `end` that is not JSON white space, or None."""
    while end < len(text) and text[end] in JSON_SPACE:
        end += 1
    return end if end < len(text) else None


def to_json_value(v):
    """A buffered value as a JsonValue: an object keeps its last member per key."""
    if isinstance(v, Obj):
        out = {}
        for key, item in v:
            out[key] = to_json_value(item)
        return out
    if isinstance(v, list):
        return [to_json_value(item) for item in v]
    return v


def last_member(obj, key):
    found = None
    for k, v in obj:
        if k == key:
            found = (v,)
    return found


# --------------------------------------------------------------------------
# Writing: pretty, two-space indent; JsonValue objects by key bytes; number
# parity for floats.

class Ordered:
    """An object written in the given member order (the outer documents)."""

    def __init__(self, *members):
        self.members = members


ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def json_string(text):
    out = ['"']
    for c in text:
        if c in ESCAPES:
            out.append(ESCAPES[c])
        elif ord(c) < 0x20:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def json_number(n):
    if isinstance(n, float):
        if n != n or n in (float("inf"), float("-inf")):
            raise NotModelled("a non-finite number")
        if n == int(n) and -(2**63) <= n < 2**64:
            return str(int(n))
        raise NotModelled("a fractional float in a result")
    return str(n)


def pretty(v, level=0):
    pad = "  " * (level + 1)
    end = "  " * level
    if isinstance(v, Ordered):
        members = list(v.members)
    elif isinstance(v, dict):
        members = sorted(v.items(), key=lambda kv: byte_key(kv[0]))
    elif isinstance(v, list):
        if not v:
            return "[]"
        return "[\n" + ",\n".join(pad + pretty(item, level + 1) for item in v) + "\n" + end + "]"
    elif v is None:
        return "null"
    elif v is True:
        return "true"
    elif v is False:
        return "false"
    elif isinstance(v, str):
        return json_string(v)
    else:
        return json_number(v)
    if not members:
        return "{}"
    return (
        "{\n"
        + ",\n".join(pad + json_string(k) + ": " + pretty(item, level + 1) for k, item in members)
        + "\n"
        + end
        + "}"
    )


def success_document(value):
    return pretty(Ordered(("status", "success"), ("result", Ordered(("kind", "output"), ("value", value))))) + "\n"


class Expected:
    """The document a command has to print: exact, or an error whose message
    is the JSON reader's own wording followed by a known position."""

    def __init__(self, text=None, code=None, suffix=None):
        self.text = text
        self.code = code
        self.suffix = suffix

    def agrees(self, golden):
        if self.text is not None:
            return golden == self.text
        try:
            doc = json.loads(golden, object_pairs_hook=list)
        except ValueError:
            return False
        if [k for k, _ in doc] != ["status", "code", "message"]:
            return False
        values = dict(doc)
        message = values["message"]
        shape = error_document(self.code, message)
        return (
            golden == shape
            and values["status"] == "error"
            and message.endswith(self.suffix)
            and len(message) > len(self.suffix)
        )

    def describe(self):
        if self.text is not None:
            return self.text
        return "an error document with code %s and a reader message ending in %r\n" % (self.code, self.suffix)


def error_document(code, message):
    return pretty(Ordered(("status", "error"), ("code", code), ("message", message))) + "\n"


def failure(code, message):
    return Expected(text=error_document(code, message))


def reader_failure(code, line, column):
    return Expected(code=code, suffix=" at line %d column %d" % (line, column))


# --------------------------------------------------------------------------
# Record reading shared by the two commands' inputs.

REQ = "required"
OPT = "optional"


def default(value):
    return ("default", value)


def is_obj(v):
    return isinstance(v, Obj)


def is_arr(v):
    return isinstance(v, list) and not isinstance(v, Obj)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def text(v):
    if not isinstance(v, str):
        raise ReadError("a string")
    return v


def boolean(v):
    if not isinstance(v, bool):
        raise ReadError("a boolean")
    return v


def integer(low, high):
    def read(v):
        if not is_int(v):
            raise ReadError("invalid type")
        if not low <= v <= high:
            raise ReadError("invalid value")
        return v

    return read


i64 = integer(-(2**63), 2**63 - 1)
u32 = integer(0, 2**32 - 1)


def f64(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ReadError("f64")
    return float(v)


def json_value(v):
    return to_json_value(v)


def list_of(item):
    def read(v):
        if not is_arr(v):
            raise ReadError("a sequence")
        return [item(x) for x in v]

    return read


def map_of(item):
    def read(v):
        if not is_obj(v):
            raise ReadError("a map")
        out = {}
        for key, value in v:
            out[key] = item(value)
        return out

    return read


def enum(names):
    def read(v):
        if isinstance(v, str):
            name = v
            unit = None
        elif is_obj(v):
            if len(v) != 1:
                raise ReadError("map with a single key")
            name, unit = v[0]
        else:
            raise ReadError("string or map")
        if name not in names:
            raise ReadError("unknown variant")
        if is_obj(v) and not (unit is None or (is_obj(unit) and len(unit) == 0)):
            raise ReadError("unit")
        return name

    return read


def not_modelled(what):
    def read(v):
        raise NotModelled(what)

    return read


def record(members, tail_optional=False):
    """Reads a record from its object form (members by key, others skipped,
    repeats refused) or its array form (members by position)."""

    def member_reader(reader, presence):
        if presence == OPT:
            return lambda v: None if v is None else reader(v)
        return reader

    def absent(key, presence):
        if presence == REQ:
            raise ReadError("missing field `%s`" % key)
        if presence == OPT:
            return None
        return presence[1]

    def read(v):
        out = {}
        if is_obj(v):
            seen = set()
            for key, value in v:
                match = [m for m in members if m[0] == key]
                if not match:
                    continue
                if key in seen:
                    raise ReadError("duplicate field `%s`" % key)
                seen.add(key)
                out[key] = member_reader(match[0][1], match[0][2])(value)
            for key, _, presence in members:
                if key not in seen:
                    out[key] = absent(key, presence)
            return out
        if is_arr(v):
            if len(v) > len(members):
                raise ReadError("trailing elements")
            for i, (key, reader, presence) in enumerate(members):
                if i < len(v):
                    out[key] = member_reader(reader, presence)(v[i])
                    continue
                left = members[i:]
                if all(p != REQ and (tail_optional or p != OPT) for _, _, p in left):
                    for k, _, p in left:
                        out[k] = absent(k, p)
                    return out
                raise ReadError("invalid length")
            return out
        raise ReadError("struct")

    return read


def tagged(tag_key, variants):
    """A union tagged by `tag_key`: a name or an index names the variant;
    None as a variant's members is a variant without members; a string
    as its members marks an operation this checker does not model."""

    names = [name for name, _ in variants]

    def read_tag(v):
        if isinstance(v, str):
            if v not in names:
                raise ReadError("unknown variant")
            return names.index(v)
        if is_int(v) and v >= 0:
            if v >= len(names):
                raise ReadError("variant index out of range")
            return v
        raise ReadError("variant identifier")

    def read(v):
        if is_obj(v):
            tag = None
            rest = Obj()
            for key, value in v:
                if key == tag_key:
                    if tag is not None:
                        raise ReadError("duplicate field `%s`" % tag_key)
                    tag = read_tag(value)
                else:
                    rest.append((key, value))
            if tag is None:
                raise ReadError("missing field `%s`" % tag_key)
            payload = rest
        elif is_arr(v):
            if not v:
                raise ReadError("missing field `%s`" % tag_key)
            tag = read_tag(v[0])
            payload = list(v[1:])
        else:
            raise ReadError("internally tagged enum")
        name, members = variants[tag]
        if isinstance(members, str):
            raise NotModelled(members)
        if members is None:
            if is_arr(payload) and payload:
                raise ReadError("trailing elements")
            return name, {}
        return name, members(payload)

    read.names = names
    return read


def read_document(value, read_input):
    """The envelope {"input": ...} when it reads, else the bare input; None
    when neither does."""
    if is_obj(value):
        inputs = [v for k, v in value if k == "input"]
        if len(inputs) == 1:
            try:
                return read_input(inputs[0])
            except ReadError:
                pass
    try:
        return read_input(value)
    except ReadError:
        return None


# --------------------------------------------------------------------------
# Kernel input records

SANDBOX_PROFILES = ["readonly", "workspace-write", "network", "unrestricted-local-dev"]
CWD_POLICIES = ["skill-directory", "workspace", "custom"]
SINGLE_STEP_STATUSES = ["pending", "admitted", "running", "succeeded", "failed"]
GRAPH_STATUSES = ["pending", "running", "succeeded", "failed", "paused", "escalated"]
GRAPH_STEP_STATUSES = ["pending", "running", "succeeded", "failed", "skipped"]
AUTHORITY_VERBS = [
    "read", "write", "comment", "review", "approve", "merge", "create", "update", "delete",
    "execute", "verify", "estimate", "prepare", "commit", "reverse", "publish", "spawn_child",
]

RETRY_ADMISSION_REQUEST = record([
    ("stepId", text, REQ),
    ("retry", record([("maxAttempts", i64, REQ)]), OPT),
    ("mutating", boolean, OPT),
    ("idempotencyKey", text, OPT),
])
GRAPH_SCOPE_ADMISSION_REQUEST = record([
    ("stepId", text, REQ),
    ("requestedScopes", list_of(text), REQ),
    ("grant", record([("grant_id", text, OPT), ("scopes", list_of(text), REQ)]), REQ),
])
SANDBOX_DECLARATION = record([
    ("profile", enum(SANDBOX_PROFILES), REQ),
    ("cwdPolicy", enum(CWD_POLICIES), OPT),
    ("envAllowlist", list_of(text), OPT),
    ("network", boolean, OPT),
    ("writablePaths", list_of(text), OPT),
    ("requireEnforcement", boolean, OPT),
])
NO_SANDBOX_OPTIONS = {"approvedEscalation": None, "skipEscalation": None}
SANDBOX_ADMISSION_OPTIONS = record([("approvedEscalation", boolean, OPT), ("skipEscalation", boolean, OPT)])
STEP_ADMISSION_WITNESS = record([
    ("stepId", text, REQ),
    ("receiptId", text, REQ),
    ("authority", record([
        ("verb", enum(AUTHORITY_VERBS), REQ),
        ("parentTermId", text, REQ),
        ("childTermId", text, REQ),
        ("idempotencyKey", text, OPT),
        ("capabilityRef", not_modelled("capability references"), OPT),
    ]), OPT),
])
SINGLE_STEP_STATE = record([
    ("stepId", text, REQ),
    ("status", enum(SINGLE_STEP_STATUSES), REQ),
    ("startedAt", text, OPT),
    ("completedAt", text, OPT),
    ("error", text, OPT),
])
SINGLE_STEP_EVENT = tagged("type", [
    ("admit", None),
    ("start", record([("at", text, REQ)])),
    ("succeed", record([("at", text, REQ), ("admissionWitness", STEP_ADMISSION_WITNESS, REQ)])),
    ("fail", record([("at", text, REQ), ("error", text, REQ)])),
])
STEP_DEFINITION = record([
    ("id", text, REQ),
    ("contextFrom", list_of(text), OPT),
    ("retry", record([("maxAttempts", u32, REQ)]), OPT),
    ("fanoutGroup", text, OPT),
])
GRAPH_STEP_STATE = record([
    ("stepId", text, REQ),
    ("status", enum(GRAPH_STEP_STATUSES), REQ),
    ("attempts", u32, REQ),
    ("startedAt", text, OPT),
    ("completedAt", text, OPT),
    ("receiptId", text, OPT),
    ("outputs", map_of(json_value), OPT),
    ("error", text, OPT),
])
GRAPH_STATE = record([
    ("graphId", text, REQ),
    ("status", enum(GRAPH_STATUSES), REQ),
    ("steps", list_of(GRAPH_STEP_STATE), REQ),
])
STEP_AT = [("stepId", text, REQ), ("at", text, REQ)]
GRAPH_EVENT = tagged("type", [
    ("start_step", record(STEP_AT)),
    ("step_succeeded", record(STEP_AT + [
        ("receiptId", text, REQ),
        ("admissionWitness", STEP_ADMISSION_WITNESS, REQ),
        ("outputs", map_of(json_value), OPT),
    ])),
    ("step_failed", record(STEP_AT + [("error", text, REQ)])),
    ("step_skipped", record(STEP_AT)),
    ("complete", None),
    ("pause_graph", record([("reason", text, REQ)])),
    ("escalate_graph", record([("reason", text, REQ)])),
    ("fail_graph", record([("error", text, REQ)])),
])

POLICY_LISTS = [
    "blocked_author_patterns",
    "blocked_head_ref_prefixes",
    "blocked_exact_labels",
    "blocked_label_prefixes",
    "trust_recovery_statuses",
]
WELCOME = "require_welcome_signal_for_pull_request_comments"
PUBLIC_WORK_POLICY = record([(key, list_of(text), OPT) for key in POLICY_LISTS] + [(WELCOME, boolean, OPT)])
NO_POLICY = dict([(key, None) for key in POLICY_LISTS] + [(WELCOME, None)])
CANDIDATE_MEMBERS = [
    ("authorLogin", text, OPT),
    ("title", text, OPT),
    ("labels", list_of(text), default([])),
    ("headRefName", text, OPT),
]
PULL_REQUEST_CANDIDATE = record(CANDIDATE_MEMBERS)
RECENT_OUTCOME = record([("status", text, OPT)])


def read_comment_opportunity(v):
    """Its own members first; the candidate's four members come from the same
    object afterwards; no array form."""
    if not is_obj(v):
        raise ReadError("struct PublicCommentOpportunityRequest")
    own = record([
        ("source", text, OPT),
        ("lane", text, OPT),
        ("authorAssociation", text, OPT),
        ("commentsCount", f64, OPT),
        ("reviewCommentsCount", f64, OPT),
        ("recentOutcomes", list_of(RECENT_OUTCOME), default([])),
    ])
    own_keys = {"source", "lane", "authorAssociation", "commentsCount", "reviewCommentsCount", "recentOutcomes"}
    out = own(Obj([(k, x) for k, x in v if k in own_keys]))
    out["candidate"] = PULL_REQUEST_CANDIDATE(Obj([(k, x) for k, x in v if k not in own_keys]))
    return out


def payload(*members):
    return record(list(members))


KERNEL_INPUT = tagged("kind", [
    ("policy.admitLocalSkill", "local skill admission"),
    ("policy.admitRetryPolicy", payload(("request", RETRY_ADMISSION_REQUEST, REQ))),
    ("policy.admitGraphStepScopes", payload(("request", GRAPH_SCOPE_ADMISSION_REQUEST, REQ))),
    ("policy.normalizeSandboxDeclaration", payload(("sandbox", SANDBOX_DECLARATION, OPT))),
    ("policy.sandboxRequiresApproval", payload(("sandbox", SANDBOX_DECLARATION, OPT))),
    ("policy.admitSandbox", payload(("sandbox", SANDBOX_DECLARATION, OPT),
                                    ("options", SANDBOX_ADMISSION_OPTIONS, default(NO_SANDBOX_OPTIONS)))),
    ("policy.buildLocalScopeAdmission", "local scope admission"),
    ("policy.buildAuthorityProofMetadata", "authority proof metadata"),
    ("policy.validateCredentialBinding", "credential binding"),
    ("policy.evaluatePublicPullRequestCandidate", payload(("request", PULL_REQUEST_CANDIDATE, REQ),
                                                          ("policy", PUBLIC_WORK_POLICY, default(NO_POLICY)))),
    ("policy.evaluatePublicCommentOpportunity", payload(("request", read_comment_opportunity, REQ),
                                                        ("policy", PUBLIC_WORK_POLICY, default(NO_POLICY)))),
    ("policy.normalizePublicWorkPolicy", payload(("policy", PUBLIC_WORK_POLICY, default(NO_POLICY)))),
    ("state-machine.createSingleStepState", payload(("stepId", text, REQ))),
    ("state-machine.transitionSingleStep", payload(("state", SINGLE_STEP_STATE, REQ),
                                                   ("event", SINGLE_STEP_EVENT, REQ))),
    ("state-machine.createSequentialGraphState", payload(("graphId", text, REQ),
                                                         ("steps", list_of(STEP_DEFINITION), REQ))),
    ("state-machine.planSequentialGraphTransition", "sequential graph planning"),
    ("state-machine.transitionSequentialGraph", payload(("state", GRAPH_STATE, REQ), ("event", GRAPH_EVENT, REQ))),
    ("state-machine.evaluateFanoutSync", "fanout sync evaluation"),
    ("state-machine.fanoutSyncDecisionKey", payload(("decision", record([("groupId", text, REQ),
                                                                         ("ruleFired", text, REQ)]), REQ))),
])
# --------------------------------------------------------------------------
# Kernel operations


def decision(status, reasons):
    return {"status": status, "reasons": reasons}


def scope_set(scopes):
    return sorted(set(scopes), key=byte_key)


def scope_covers(entry, scope, star_covers_all):
    if entry == scope:
        return True
    if entry == "*":
        return star_covers_all
    if len(entry) >= 2 and entry.endswith(":*"):
        prefix = entry[:-1]
        return scope.startswith(prefix) and len(scope) > len(prefix) and ":" not in scope[len(prefix):]
    return False


def admit_retry_policy(request):
    retry = request["retry"]
    if retry is None or retry["maxAttempts"] < 2:
        return decision("allow", ["retry policy not requested"])
    if not request["mutating"]:
        return decision("allow", ["retry policy allowed"])
    if not request["idempotencyKey"]:
        return decision("deny", ["step '%s' declares mutating retry without an idempotency key" % request["stepId"]])
    return decision("allow", ["retry policy allowed"])


def admit_graph_step_scopes(request):
    requested = scope_set(request["requestedScopes"])
    granted = scope_set(request["grant"]["scopes"])
    outside = [s for s in requested if not any(scope_covers(e, s, True) for e in granted)]
    if not outside:
        result = decision("allow", ["graph step requested no scopes" if not requested else "graph step scopes allowed"])
    else:
        result = decision("deny", ["step '%s' requested scope(s) outside graph grant: %s"
                                   % (request["stepId"], ", ".join(outside))])
    result.update(stepId=request["stepId"], requestedScopes=requested, grantedScopes=granted)
    if request["grant"]["grant_id"] is not None:
        result["grantId"] = request["grant"]["grant_id"]
    return result


def normalize_sandbox(declaration):
    if declaration is None:
        return {"profile": "readonly", "cwdPolicy": "skill-directory", "envAllowlist": None, "network": False,
                "writablePaths": [], "requireEnforcement": True}
    profile = declaration["profile"]
    return {
        "profile": profile,
        "cwdPolicy": declaration["cwdPolicy"] or "skill-directory",
        "envAllowlist": declaration["envAllowlist"],
        "network": declaration["network"] if declaration["network"] is not None else profile == "network",
        "writablePaths": declaration["writablePaths"] if declaration["writablePaths"] is not None else [],
        "requireEnforcement": (declaration["requireEnforcement"] if declaration["requireEnforcement"] is not None
                               else profile != "unrestricted-local-dev"),
    }


def normalized_sandbox_document(declaration):
    n = normalize_sandbox(declaration)
    return {k: v for k, v in n.items() if not (k == "envAllowlist" and v is None)}


SECRET_WORDS = ["SECRET", "TOKEN", "PASSWORD", "API_KEY", "PRIVATE_KEY", "ACCESS_KEY", "SIGNING_KEY", "CREDENTIAL",
                "SEED"]


def is_secret_like_env_name(name):
    if not name:
        return False
    upper = ascii_upper(name)
    if upper.startswith("ZELK_RECEIPT_SIGN_"):
        return True
    return upper.startswith("ZELK_") and any(word in upper for word in SECRET_WORDS)


def is_unsafe_writable_path(path):
    return path == "" or ".." in re.split(r"[/\\]", path)


def admit_sandbox(declaration, options):
    n = normalize_sandbox(declaration)
    reasons = []
    if n["envAllowlist"] is not None:
        reserved = [name for name in n["envAllowlist"] if is_secret_like_env_name(name)]
        if reserved:
            reasons.append("sandbox env_allowlist contains reserved zelk environment variable(s): " + ", ".join(reserved))
    profile = n["profile"]
    if profile == "workspace-write":
        unsafe = [p for p in n["writablePaths"] if is_unsafe_writable_path(p)]
        if unsafe:
            reasons.append("workspace-write sandbox has unsafe writable path(s): " + ", ".join(unsafe))
    elif profile == "network":
        if n["writablePaths"]:
            reasons.append("network sandbox cannot declare writable paths; use unrestricted-local-dev for combined "
                           "local write and network access")
    elif profile == "readonly":
        if n["writablePaths"]:
            reasons.append("readonly sandbox cannot declare writable paths")
        if n["network"]:
            reasons.append("readonly sandbox cannot declare network access")
    if reasons:
        return decision("deny", reasons)
    if profile != "unrestricted-local-dev" or options["approvedEscalation"] or options["skipEscalation"]:
        return decision("allow", ["sandbox profile '%s' admitted" % profile])
    return decision("approval_required", ["unrestricted-local-dev sandbox requires explicit caller approval"])


def state_document(members):
    """The written state: absent optional members left out, then read back as a JsonValue."""
    return {k: v for k, v in members.items() if v is not None}


def transition_single_step(state, event):
    kind, e = event
    s = dict(state)
    status = s["status"]
    if kind == "admit" and status == "pending":
        s["status"] = "admitted"
    elif kind == "start" and status == "admitted":
        s["status"] = "running"
        s["startedAt"] = e["at"]
    elif (kind == "succeed" and status == "running" and e["admissionWitness"]["stepId"] == s["stepId"]
          and e["admissionWitness"]["receiptId"] != ""):
        s["status"] = "succeeded"
        s["completedAt"] = e["at"]
    elif kind == "fail" and status == "running":
        s["status"] = "failed"
        s["completedAt"] = e["at"]
        s["error"] = e["error"]
    return state_document(s)


def graph_state_document(state):
    return {"graphId": state["graphId"], "status": state["status"],
            "steps": [state_document(step) for step in state["steps"]]}


def transition_sequential_graph(state, event):
    kind, e = event
    state = {"graphId": state["graphId"], "status": state["status"], "steps": [dict(s) for s in state["steps"]]}
    step = None
    if "stepId" in e:
        step = next((s for s in state["steps"] if s["stepId"] == e["stepId"]), None)
    if kind == "start_step":
        if step is not None and step["status"] in ("pending", "failed", "skipped"):
            step.update(status="running", attempts=step["attempts"] + 1, startedAt=e["at"], completedAt=None,
                        outputs=None, error=None)
        state["status"] = "running"
    elif kind == "step_succeeded":
        witness = e["admissionWitness"]
        if (step is not None and step["status"] == "running" and witness["stepId"] != ""
                and witness["stepId"] == step["stepId"] and witness["receiptId"] != ""
                and witness["receiptId"] == e["receiptId"]):
            step.update(status="succeeded", completedAt=e["at"], receiptId=e["receiptId"], outputs=e["outputs"],
                        error=None)
    elif kind == "step_failed":
        if step is not None and step["status"] == "running":
            step.update(status="failed", completedAt=e["at"], outputs=None, error=e["error"])
    elif kind == "step_skipped":
        if step is not None and step["status"] == "pending":
            step.update(status="skipped", completedAt=e["at"], outputs=None, error=None)
    elif kind == "complete":
        if all(s["status"] in ("succeeded", "failed", "skipped") for s in state["steps"]):
            state["status"] = "succeeded"
    elif kind == "pause_graph":
        state["status"] = "paused"
    elif kind == "escalate_graph":
        state["status"] = "escalated"
    elif kind == "fail_graph":
        state["status"] = "failed"
    return graph_state_document(state)


DEFAULT_POLICY = {
    "blocked_author_patterns": ["[bot]", "app/", "renovate", "dependabot", "github-actions", "github-actions[bot]"],
    "blocked_head_ref_prefixes": ["renovate/", "dependabot/", "zelk/issue-", "zelk/quill-harrow"],
    "blocked_exact_labels": ["dependencies", "dependency", "deps", "rust dependencies", "javascript dependencies",
                             "python dependencies", "artifact drift", "artifact-update", "artifact update",
                             "internal"],
    "blocked_label_prefixes": ["build:", "release:"],
    "trust_recovery_statuses": ["spam", "minimized", "harmful"],
}


def normal_form(value):
    return trim(value).lower()


def normal_list(values):
    return [trim(v).lower() for v in values if trim(v) != ""]


def normalize_public_work_policy(policy):
    out = {}
    for key in POLICY_LISTS:
        out[key] = normal_list(policy[key]) if policy[key] is not None else list(DEFAULT_POLICY[key])
    out[WELCOME] = policy[WELCOME] if policy[WELCOME] is not None else True
    return out


def is_word_char(c):
    return ("a" <= c <= "z") or ("A" <= c <= "Z") or ("0" <= c <= "9") or c == "_"


def title_words(title):
    return [w for w in re.split(r"[^A-Za-z0-9_]", title) if w]


def has_version_token(title):
    for i, c in enumerate(title):
        if not is_word_char(c) or (i > 0 and is_word_char(title[i - 1])):
            continue
        j = i
        if title[j] == "v":
            j += 1
        k = j
        while k < len(title) and "0" <= title[k] <= "9":
            k += 1
        if k == j or k >= len(title) or title[k] != ".":
            continue
        m = k + 1
        while m < len(title) and "0" <= title[m] <= "9":
            m += 1
        if m > k + 1:
            return True
    return False


def candidate_reasons(candidate, policy):
    author = normal_form(candidate["authorLogin"] or "")
    title = normal_form(candidate["title"] or "")
    head = normal_form(candidate["headRefName"] or "")
    labels = normal_list(candidate["labels"])
    reasons = []
    if any(pattern in author for pattern in policy["blocked_author_patterns"]):
        reasons.append("bot_authored_pull_request")
    words = title_words(title)
    if (any(head.startswith(p) for p in policy["blocked_head_ref_prefixes"])
            or any(label in policy["blocked_exact_labels"] for label in labels)
            or (any(w in ("bump", "update", "upgrade") for w in words) and has_version_token(title))
            or any(s in title for s in ("dependency", "dependencies", "deps"))):
        reasons.append("dependency_update_pull_request")
    if any(label in policy["blocked_exact_labels"] or any(label.startswith(p) for p in policy["blocked_label_prefixes"])
           for label in labels):
        reasons.append("internal_or_build_only_pull_request")
    return reasons


def evaluate_comment_opportunity(request, policy):
    p = normalize_public_work_policy(policy)
    reasons = candidate_reasons(request["candidate"], p)
    welcome = True
    from_pull_request = request["source"] == "github_pull_request"
    if p[WELCOME] and from_pull_request:
        association = (request["authorAssociation"] or "").upper()
        welcome = association in ("OWNER", "MEMBER", "CONTRIBUTOR", "COLLABORATOR") or (
            (request["commentsCount"] or 0.0) + (request["reviewCommentsCount"] or 0.0) > 0)
    if from_pull_request and request["lane"] == "issue-triage" and p[WELCOME] and not welcome:
        reasons.append("comment_without_welcome_signal")
    if request["lane"] == "issue-triage" and any(
            normal_form(o["status"] or "") in p["trust_recovery_statuses"] for o in request["recentOutcomes"]):
        reasons.append("comment_lane_in_trust_recovery")
    return {"blocked": bool(reasons), "reasons": reasons, "welcome_signal": welcome}


def evaluate_kernel_input(kind, m):
    if kind == "policy.admitRetryPolicy":
        return admit_retry_policy(m["request"])
    if kind == "policy.admitGraphStepScopes":
        return admit_graph_step_scopes(m["request"])
    if kind == "policy.normalizeSandboxDeclaration":
        return normalized_sandbox_document(m["sandbox"])
    if kind == "policy.sandboxRequiresApproval":
        return normalize_sandbox(m["sandbox"])["profile"] == "unrestricted-local-dev"
    if kind == "policy.admitSandbox":
        return admit_sandbox(m["sandbox"], m["options"])
    if kind == "policy.evaluatePublicPullRequestCandidate":
        reasons = candidate_reasons(m["request"], normalize_public_work_policy(m["policy"]))
        return {"blocked": bool(reasons), "reasons": reasons}
    if kind == "policy.evaluatePublicCommentOpportunity":
        return evaluate_comment_opportunity(m["request"], m["policy"])
    if kind == "policy.normalizePublicWorkPolicy":
        return normalize_public_work_policy(m["policy"])
    if kind == "state-machine.createSingleStepState":
        return {"stepId": m["stepId"], "status": "pending"}
    if kind == "state-machine.transitionSingleStep":
        return transition_single_step(m["state"], m["event"])
    if kind == "state-machine.createSequentialGraphState":
        return {"graphId": m["graphId"], "status": "pending",
                "steps": [{"stepId": d["id"], "status": "pending", "attempts": 0} for d in m["steps"]]}
    if kind == "state-machine.transitionSequentialGraph":
        return transition_sequential_graph(m["state"], m["event"])
    if kind == "state-machine.fanoutSyncDecisionKey":
        return m["decision"]["groupId"] + ":" + m["decision"]["ruleFired"]
    raise NotModelled(kind)


KERNEL_LIMITS = {"bytes": 1048576, "nodes": 20000, "depth": 64, "string": 65536, "array": 4096, "object": 512,
                 "key": 1024}


def kernel_limit_failure(value):
    """The first structural limit the parsed value breaks, walked with an
    explicit stack: last item or member first."""
    stack = [(to_json_value(value), 1)]
    count = 0
    while stack:
        if count == KERNEL_LIMITS["nodes"]:
            return "kernel eval input exceeds 20000 JSON nodes"
        v, depth = stack.pop()
        if depth > KERNEL_LIMITS["depth"]:
            return "kernel eval input exceeds JSON depth 64"
        if isinstance(v, str) and len(v.encode("utf-8")) > KERNEL_LIMITS["string"]:
            return "kernel eval input string exceeds 65536 bytes"
        if isinstance(v, list):
            if len(v) > KERNEL_LIMITS["array"]:
                return "kernel eval input array exceeds 4096 items"
            stack.extend((item, depth + 1) for item in v)
        elif isinstance(v, dict):
            if len(v) > KERNEL_LIMITS["object"]:
                return "kernel eval input object exceeds 512 fields"
            for key in sorted(v, key=byte_key):
                if len(key.encode("utf-8")) > KERNEL_LIMITS["key"]:
                    return "kernel eval input object key exceeds 1024 bytes"
                stack.append((v[key], depth + 1))
        count += 1
    return None


def expect_eval(text, command, read_input, evaluate, limit_failure=None):
    """The steps the two commands share: one JSON value, the structural limits
    (kernel only), the screening of a kind given as text, the document read as
    the envelope or bare, nothing but white space after it, the operation."""
    try:
        value, end = read_first_value(text)
    except JsonTextError as e:
        return reader_failure("invalid_document", e.line, e.column)
    limit = limit_failure(value) if limit_failure else None
    if limit:
        return failure("invalid_input", limit)
    kind = screened_kind(value)
    if kind is not None and kind not in read_input.names:
        return failure("invalid_input", "unsupported %s input kind '%s'" % (command, kind))
    decoded = read_document(value, read_input)
    if decoded is None:
        return failure("invalid_input", "data did not match any variant of untagged enum %sDocument"
                       % command.capitalize())
    trailing = trailing_offset(text, end)
    if trailing is not None:
        return reader_failure("invalid_input", *position(text, trailing))
    try:
        return Expected(text=success_document(evaluate(*decoded)))
    except EvalError as e:
        return failure(e.code, e.message)


def screened_kind(value):
    if not is_obj(value):
        return None
    inner = last_member(value, "input")
    chosen = inner[0] if inner and is_obj(inner[0]) else value
    kind = last_member(chosen, "kind")
    return kind[0] if kind and isinstance(kind[0], str) else None


def expect_kernel(text):
    if len(text.encode("utf-8")) > KERNEL_LIMITS["bytes"]:
        return failure("invalid_input", "kernel eval input exceeds 1048576 bytes")
    return expect_eval(text, "kernel", KERNEL_INPUT, evaluate_kernel_input, kernel_limit_failure)


# --------------------------------------------------------------------------
# Parser evaluation

def json_object(v):
    if not is_obj(v):
        raise ReadError("a map")
    return to_json_value(v)


def any_json(v):
    return to_json_value(v)


def validation_mode(v):
    if isinstance(v, str):
        if v not in ("strict", "lenient"):
            raise ReadError("unknown variant")
        return v
    if is_obj(v):
        if len(v) == 1 and v[0][0] in ("strict", "lenient") and v[0][1] is None:
            return v[0][0]
        raise ReadError("invalid value")
    raise ReadError("string or map")


SKILL_INSTALL_ORIGIN = record([
    ("source", text, REQ), ("source_label", text, REQ), ("ref", text, REQ), ("skill_id", text, OPT),
    ("version", text, OPT), ("digest", text, OPT), ("profile_digest", text, OPT),
    ("runner_names", list_of(text), OPT), ("trust_tier", text, OPT),
])


def parser_payload(*members):
    return record(list(members), tail_optional=True)


PARSER_INPUT = tagged("kind", [
    ("parser.validateSkillMarkdown", parser_payload(("markdown", text, REQ), ("mode", validation_mode,
                                                                               default("strict")))),
    ("parser.validateRunnerManifestYaml", parser_payload(("yaml", text, REQ))),
    ("parser.validateGraphYaml", parser_payload(("yaml", text, REQ))),
    ("parser.validateToolManifestJson", parser_payload(("json", text, REQ))),
    ("parser.validateSkillSource", parser_payload(("source", json_object, REQ), ("zelk", json_object, OPT))),
    ("parser.validateSkillArtifactContract", parser_payload(("artifacts", any_json, OPT),
                                                            ("field", text, default("zelk.artifacts")))),
    ("parser.extractSkillQualityProfile", parser_payload(("body", text, REQ))),
    ("parser.resolvePostRunReflectPolicy", parser_payload(("zelk", json_object, OPT), ("field", text,
                                                                                       default("zelk")))),
    ("parser.validateSkillInstall", parser_payload(("markdown", text, REQ), ("origin", SKILL_INSTALL_ORIGIN, REQ))),
])


SKILL_MARKDOWN = re.compile(r"\A---\r?\n(.*?)\r?\n---\r?\n?(.*)\Z", re.S)
NO_FRONTMATTER = "skill: Skill markdown must start with YAML frontmatter delimited by ---."


def split_skill_markdown(markdown, code):
    if not SKILL_MARKDOWN.match(markdown):
        raise EvalError(code, NO_FRONTMATTER)
    raise NotModelled("skill frontmatter validation")


def lines_of(text):
    parts = text.split("\n")
    if parts and parts[-1] == "":
        parts.pop()
    return [p[:-1] if p.endswith("\r") else p for p in parts]


def quote_walk(text):
    """Yields (index, character, outside quotes) for each character."""
    state = 0
    for i, c in enumerate(text):
        outside = state in (0, 2)
        yield i, c, outside
        if state in (0, 2):
            state = 1 if c == '"' else 3 if c == "'" else 0
        elif state == 1:
            state = 4 if c == "\\" else 0 if c == '"' else 1
        elif state == 4:
            state = 1
        elif state == 3:
            state = 2 if c == "'" else 3


def colon_is_separator(text, i):
    return i == len(text) - 1 or text[i + 1] in WHITE_SPACE


def find_plain_mapping_key(line):
    if not line or line[0] in "\"'-?[{":
        return None
    for i, c, outside in quote_walk(line):
        if c == ":" and outside and colon_is_separator(line, i):
            return trim(line[:i]), i
    return None


def without_comment(line):
    for i, c, outside in quote_walk(line):
        if c == "#" and outside:
            if i == 0:
                return ""
            if line[i - 1] in WHITE_SPACE:
                return line[:i]
    return line


def prescan_yaml(label, text):
    for number, raw in enumerate(lines_of(text), start=1):
        line = without_comment(raw)
        trimmed = trim(line)
        if not trimmed or trimmed.startswith("---") or trimmed.startswith("..."):
            continue
        refused = None
        if trimmed == "?" or trimmed.startswith("? "):
            refused = trimmed
        else:
            key = find_plain_mapping_key(trimmed)
            if key and ":" in key[0]:
                refused = trimmed
            else:
                stripped = trim_start(line)
                key = find_plain_mapping_key(stripped)
                if key:
                    value = trim_start(stripped[key[1] + 1:])
                    if value and value[0] not in "[{\"'>|":
                        for i, c, outside in quote_walk(value):
                            if c == ":" and outside and colon_is_separator(value, i):
                                refused = trim(value)
                                break
        if refused is not None:
            raise EvalError("parse_error", "%s: YAML parse failed: ambiguous YAML construct at line %d; quote the "
                                                 "value or key: %s" % (label, number, refused))


def extract_quality_profile(body):
    lines = lines_of(body)
    heading = "## Quality Profile"
    start = next((i for i, line in enumerate(lines) if ascii_upper(trim(line)) == ascii_upper(heading)), None)
    if start is None:
        return None
    kept = []
    for line in lines[start + 1:]:
        lead = trim_start(line)
        if lead and lead.startswith("#") and not lead.startswith("###"):
            break
        kept.append(line)
    while kept and trim(kept[0]) == "":
        kept.pop(0)
    while kept and trim(kept[-1]) == "":
        kept.pop()
    content = trim("\n".join(kept))
    if not content:
        return None
    return {"heading": "Quality Profile", "content": content}


def resolve_reflect_policy(zelk, field):
    if zelk is None or zelk.get("post_run") is None:
        return "never"
    post_run = zelk["post_run"]
    if not isinstance(post_run, dict):
        raise EvalError("validation_error", "%s.post_run must be an object." % field)
    reflect = post_run.get("reflect")
    if reflect is None:
        return "never"
    if not isinstance(reflect, str):
        raise EvalError("validation_error", "%s.post_run.reflect must be a string." % field)
    if reflect not in ("auto", "always", "never"):
        raise EvalError("validation_error", "%s.post_run.reflect must be auto, always, or never." % field)
    return reflect


def evaluate_parser_input(kind, m):
    if kind == "parser.validateSkillMarkdown":
        return split_skill_markdown(m["markdown"], "parse_error")
    if kind == "parser.validateSkillInstall":
        return split_skill_markdown(m["markdown"], "validation_error")
    if kind == "parser.validateRunnerManifestYaml":
        prescan_yaml("runner_manifest", m["yaml"])
        raise NotModelled("runner manifests past the pre-scan")
    if kind == "parser.validateGraphYaml":
        prescan_yaml("graph", m["yaml"])
        raise NotModelled("graphs past the pre-scan")
    if kind == "parser.validateSkillArtifactContract":
        if m["artifacts"] is None:
            return None
        raise NotModelled("artifact contracts")
    if kind == "parser.extractSkillQualityProfile":
        return extract_quality_profile(m["body"])
    if kind == "parser.resolvePostRunReflectPolicy":
        return resolve_reflect_policy(m["zelk"], m["field"])
    raise NotModelled(kind)


def expect_parser(text):
    return expect_eval(text, "parser", PARSER_INPUT, evaluate_parser_input)


# --------------------------------------------------------------------------


def main(argv):
    if len(argv) < 4 or argv[1] not in ("kernel", "parser"):
        print(__doc__, file=sys.stderr)
        return 2
    expect = expect_kernel if argv[1] == "kernel" else expect_parser
    directory = argv[2]
    failed = False
    for name in argv[3:]:
        with open("%s/%s.input.json" % (directory, name), encoding="utf-8", newline="") as f:
            source = f.read()
        with open("%s/%s.expected.json" % (directory, name), encoding="utf-8", newline="") as f:
            golden = f.read()
        try:
            expected = expect(source)
        except NotModelled as e:
            print("NOT MODELLED %s: %s" % (name, e))
            failed = True
            continue
        if expected.agrees(golden):
            print("agrees %s" % name)
        else:
            print("DISAGREES %s\n--- the documented rules give:\n%s--- the golden holds:\n%s"
                  % (name, expected.describe(), golden))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
