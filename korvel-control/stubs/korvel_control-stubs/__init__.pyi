"""Control live SIP calls parked on a korvel SIP server from asyncio."""

from asyncio import Future
from collections.abc import Callable, Sequence
from typing import Any, Final, Literal, Self, TypedDict, TypeVar, final, type_check_only

__all__ = [
    "ControlClient",
    "ControlServer",
    "Call",
    "ControlError",
    "is_transfer_final",
    "transfer_outcome",
]

_Handler = TypeVar("_Handler", bound=Callable[[Call], object])

@type_check_only
class CallEvent(TypedDict):
    """One event of a call, as ``Call.next_event`` yields it."""

    kind: str
    payload: Any

@type_check_only
class OriginateResult(TypedDict):
    call_id: str | None
    channel: str
    sip_call_id: str | None

@type_check_only
class DialResult(TypedDict):
    channel: str | None
    strategy: str | None
    targets: int | None
    timeout: int | None

@type_check_only
class RecordStartResult(TypedDict):
    channel: str | None
    recording_id: str | None

@type_check_only
class _RouteTargetRequired(TypedDict):
    uri: str

@type_check_only
class RouteTarget(_RouteTargetRequired, total=False):
    next_hop: str | None
    headers: dict[str, str] | None
    timeout: int | None
    reroute_after_progress: bool | None

@type_check_only
class DialTarget(TypedDict, total=False):
    uri: str
    aor: str
    next_hop: str | None
    headers: dict[str, str] | None

@type_check_only
class SessionTimer(TypedDict, total=False):
    expires: int | None
    min_se: int | None
    refresher: str | None

class ControlError(Exception):
    """A refused command (with its stable ``code``) or a connection failure (``code`` None)."""

    code: str | None

@final
class ControlClient:
    def __new__(
        cls,
        app: str,
        token: str,
        url: str | None = None,
        protocol: int = 1,
        reply_timeout_ms: int = 10000,
        reconnect_backoff_ms: int = 1000,
    ) -> Self: ...
    def on_call(self, handler: _Handler) -> _Handler: ...
    def connect(self) -> Future[None]: ...
    def describe(self) -> Future[Any]: ...
    def command(
        self, verb: str, module: str | None = None, target: Any = None, args: Any = None
    ) -> Future[Any]: ...
    def originate(
        self,
        channel: str,
        to: str,
        *,
        media: bool = False,
        profile: str | None = None,
        ws_uri: str | None = None,
        sdp: str | None = None,
        body: str | None = None,
        content_type: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        to_display: str | None = None,
        next_hop: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        timeout: int | None = None,
        on_lost: str | None = None,
        vars: dict[str, str] | None = None,
        session_timer: SessionTimer | None = None,
    ) -> Future[OriginateResult]: ...
    def run(self) -> Future[None]: ...
    def shutdown(self) -> None: ...
    def close(self) -> None: ...
    def __aenter__(self) -> Future[Self]: ...
    def __aexit__(self, *_args: object) -> Future[None]: ...

@final
class ControlServer:
    def __new__(
        cls, app: str, token: str, bind: str | None = None, reply_timeout_ms: int = 10000
    ) -> Self: ...
    def on_call(self, handler: _Handler) -> _Handler: ...
    def bind(self) -> Future[str]: ...
    def serve(self) -> Future[None]: ...
    def run(self) -> Future[None]: ...
    def close(self) -> None: ...
    def __aenter__(self) -> Future[Self]: ...
    def __aexit__(self, *_args: object) -> Future[None]: ...
    @property
    def local_addr(self) -> str | None: ...

@final
class Call:
    @property
    def channel_id(self) -> str: ...
    @property
    def call_id(self) -> str | None: ...
    @property
    def sip_call_id(self) -> str | None: ...
    @property
    def app(self) -> str | None: ...
    @property
    def is_reattached(self) -> bool: ...
    @property
    def payload(self) -> Any: ...
    def answer(self) -> Future[None]: ...
    def answer_with(
        self,
        code: int,
        reason: str | None = None,
        body: str | None = None,
        content_type: str | None = None,
    ) -> Future[None]: ...
    def answer_anchored(
        self, profile: str | None = None, ws_uri: str | None = None
    ) -> Future[None]: ...
    def ring(self, reason: str | None = None) -> Future[None]: ...
    def progress(self) -> Future[None]: ...
    def reject(self, code: int, reason: str | None = None) -> Future[None]: ...
    def hangup(self, reason: str | None = None) -> Future[None]: ...
    def refer(self, to: str) -> Future[None]: ...
    def transfer(self, to: str) -> Future[None]: ...
    def accept_refer(
        self,
        target: str | None = None,
        next_hop: str | None = None,
        mode: str | None = None,
        profile: str | None = None,
    ) -> Future[None]: ...
    def reject_refer(self, code: int, reason: str | None = None) -> Future[None]: ...
    def bridge(
        self, with_channel: str, on_peer_hangup: Literal["hangup", "hold"] | None = None
    ) -> Future[Any]: ...
    def unbridge(self, reason: str | None = None) -> Future[Any]: ...
    def replace_peer(
        self,
        target: str,
        next_hop: str | None = None,
        replace_a_leg: bool | None = None,
        profile: str | None = None,
        timeout: int | None = None,
    ) -> Future[Any]: ...
    def route(
        self,
        targets: Sequence[str | RouteTarget],
        strategy: str = ...,  # "sequential"
        headers: dict[str, str] | None = None,
    ) -> Future[Any]: ...
    def dial(
        self,
        targets: Sequence[DialTarget],
        strategy: str | None = None,
        timeout: int | None = None,
        headers: dict[str, str] | None = None,
        profile: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
    ) -> Future[DialResult]: ...
    def set_header(self, name: str, value: str) -> Future[None]: ...
    def get_header(self, name: str) -> Future[str | None]: ...
    def remove_header(self, name: str) -> Future[None]: ...
    def set_var(self, key: str, value: str) -> Future[None]: ...
    def get_var(self, key: str) -> Future[str | None]: ...
    def command(self, verb: str, args: Any = None) -> Future[Any]: ...
    def play(
        self,
        file: str | None = None,
        db_id: int | None = None,
        blob: bytes | None = None,
        repeat: int | None = None,
        start_ms: int | None = None,
        duration_ms: int | None = None,
        to_tag: str | None = None,
    ) -> Future[None]: ...
    def play_file(self, file: str) -> Future[None]: ...
    def stop(self) -> Future[None]: ...
    def dtmf(
        self,
        digits: str,
        duration_ms: int | None = None,
        volume_dbm0: int | None = None,
        pause_ms: int | None = None,
        to_tag: str | None = None,
    ) -> Future[None]: ...
    def hold(self) -> Future[None]: ...
    def unhold(self) -> Future[None]: ...
    def stream_start(
        self, ws_uri: str, direction: str | None = None, channels: int | None = None
    ) -> Future[None]: ...
    def stream_stop(self) -> Future[None]: ...
    def record_start(
        self,
        direction: str | None = None,
        channels: str | None = None,
        max_duration_ms: int | None = None,
        silence_ms: int | None = None,
        path: str | None = None,
    ) -> Future[RecordStartResult]: ...
    def record_stop(self, recording_id: str | None = None) -> Future[None]: ...
    def next_event(self) -> Future[CallEvent | None]: ...

def is_transfer_final(kind: str) -> bool: ...
def transfer_outcome(event: object) -> Any: ...
def _mark_interpreter_going_away() -> None: ...
