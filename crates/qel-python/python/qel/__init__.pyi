import enum
import os
from typing import Any, Iterable, Iterator, Optional, SupportsIndex, Tuple, TypeVar, Union, overload

# Any object with the buffer protocol: bytes, bytearray, memoryview, a NumPy array, a Blob.
_Buffer = Any

__version__: str
PACKAGE_FORMAT_VERSION: int
FRAME_SIZE: int
FRAME_PAYLOAD_SIZE: int
FRAME_FINAL_FLAG: int
MAX_HOST_PAGE_SIZE: int
MAX_TILES: int
MAX_TILE_MEMORY: int
UNHANDLED_COMMAND_STATUS: int

class Error(Exception): ...

class PackageError(Error):
    kind: str
    debug: str
    errno: Optional[int]

class DriverError(Error):
    kind: str
    debug: str
    errno: Optional[int]
    package_error: Optional[PackageError]

_T = TypeVar("_T")

class _List(Iterable[_T]):
    def __init__(self, items: Iterable[_T] = ...) -> None: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: SupportsIndex) -> _T: ...
    @overload
    def __getitem__(self, index: slice) -> "_List[_T]": ...
    def __setitem__(self, index: SupportsIndex, value: _T) -> None: ...
    def __delitem__(self, index: Union[SupportsIndex, slice]) -> None: ...
    def __iter__(self) -> Iterator[_T]: ...
    def __contains__(self, value: object) -> bool: ...
    def append(self, value: _T) -> None: ...
    def extend(self, values: Iterable[_T]) -> None: ...
    def insert(self, index: int, value: _T) -> None: ...
    def pop(self, index: int = ...) -> _T: ...
    def clear(self) -> None: ...
    def count(self, value: _T) -> int: ...
    def remove(self, value: _T) -> None: ...

# A list field reads as the library's list type over the record's own elements, which
# behaves as a list (a record read from it refers to the element in place; one put in is
# copied); any list or tuple of records may be assigned or passed in its place.
_Records = Union[list[_T], tuple[_T, ...]]

class Blob:
    digest: bytes
    def __init__(self, *, digest: _Buffer = ..., bytes: _Buffer = ...) -> None: ...
    @property
    def bytes(self) -> memoryview: ...
    @bytes.setter
    def bytes(self, value: _Buffer) -> None: ...
    @property
    def data(self) -> memoryview: ...
    def __len__(self) -> int: ...
    def __buffer__(self, flags: int) -> memoryview: ...

class Segment:
    address: int
    memory_size: int
    blob: int
    blob_offset: int
    file_size: int
    flags: int
    def __init__(self, *, address: int = 0, memory_size: int = 0, blob: int = 0,
                 blob_offset: int = 0, file_size: int = 0, flags: int = 0) -> None: ...

class TileImage:
    physical_tile: int
    entry_point: int
    command_address: int
    diagnostic_address: int
    segments: list[Segment]
    def __init__(self, *, physical_tile: int = 0, entry_point: int = 0, command_address: int = 0,
                 diagnostic_address: int = 0, segments: _Records[Segment] = ...) -> None: ...

class RegionSlice:
    tile: int
    tile_address: int
    file_offset: int
    size: int
    def __init__(self, *, tile: int = 0, tile_address: int = 0, file_offset: int = 0,
                 size: int = 0) -> None: ...

class Binding:
    name: str
    dtype: str
    shape: list[int]
    slices: list[RegionSlice]
    def __init__(self, *, name: str = "", dtype: str = "", shape: _Records[int] = ...,
                 slices: _Records[RegionSlice] = ...) -> None: ...

class HostPage:
    index: int
    size: int
    def __init__(self, *, index: int = 0, size: int = 0) -> None: ...

class HostSlice:
    page: int
    page_offset: int
    file_offset: int
    size: int
    def __init__(self, *, page: int = 0, page_offset: int = 0, file_offset: int = 0,
                 size: int = 0) -> None: ...

class HostCall:
    name: str
    command: int
    phases: int
    invocations: int
    inputs: list[HostSlice]
    outputs: list[HostSlice]
    input_batch_ends: list[int]
    output_batch_ends: list[int]
    def __init__(self, *, name: str = "", command: int = 0, phases: int = 0,
                 inputs: _Records[HostSlice] = ..., outputs: _Records[HostSlice] = ...,
                 invocations: int = 0, input_batch_ends: _Records[int] = ...,
                 output_batch_ends: _Records[int] = ...) -> None: ...

class HostExchange:
    startup_mark: int
    command_page: int
    command_offset: int
    pages: list[HostPage]
    attach_order: list[int]
    calls: list[HostCall]
    def __init__(self, *, startup_mark: int = 0, command_page: int = 0, command_offset: int = 0,
                 pages: _Records[HostPage] = ..., attach_order: _Records[int] = ...,
                 calls: _Records[HostCall] = ...) -> None: ...

class EntryPoint:
    name: str
    command: int
    external_syncs: int
    def __init__(self, *, name: str = "", command: int = 0, external_syncs: int = 0) -> None: ...

class DeviceConfigWrite:
    offset: int
    value: int
    def __init__(self, *, offset: int = 0, value: int = 0) -> None: ...

_Path = Union[str, os.PathLike[str]]

class Application:
    DEFAULT_COMPILER_VERSION: str
    compiler_version: str
    host_exchange: HostExchange
    blobs: list[Blob]
    tiles: list[TileImage]
    inputs: list[Binding]
    outputs: list[Binding]
    weights: list[Binding]
    entry_points: list[EntryPoint]
    device_config_writes: list[DeviceConfigWrite]
    def __init__(self, *, compiler_version: str = ..., blobs: _Records[Blob] = ...,
                 tiles: _Records[TileImage] = ..., inputs: _Records[Binding] = ...,
                 outputs: _Records[Binding] = ..., weights: _Records[Binding] = ...,
                 host_exchange: HostExchange = ..., entry_points: _Records[EntryPoint] = ...,
                 device_config_writes: _Records[DeviceConfigWrite] = ...) -> None: ...
    def add_blob(self, data: _Buffer) -> int: ...
    def validate(self) -> None: ...
    def tile_image(self, index: int) -> memoryview: ...
    def digest(self) -> bytes: ...
    @overload
    def write(self, path: None = None, *, compress: bool = True, threads: int = 0) -> bytes: ...
    @overload
    def write(self, path: _Path, *, compress: bool = True, threads: int = 0) -> None: ...
    @staticmethod
    def read(source: Union[_Path, _Buffer], *, validate: bool = True,
             allow_missing_digest: bool = False, threads: int = 0,
             max_blob_size: Optional[int] = None,
             max_total_blob_size: Optional[int] = None) -> "Application": ...

class PackageView:
    def __init__(self, path: _Path, *, verify_on_demand: bool = False, threads: int = 0) -> None: ...
    @staticmethod
    def open(path: _Path, *, verify_on_demand: bool = False, threads: int = 0) -> "PackageView": ...
    @property
    def records(self) -> Application: ...
    def digest(self) -> bytes: ...
    def blob_count(self) -> int: ...
    def blob_size(self, index: int) -> int: ...
    def blob_compressed(self, index: int) -> bool: ...
    def blob(self, index: int) -> memoryview: ...
    def verify(self) -> None: ...

def hex_digest(digest: _Buffer) -> str: ...
def frame_tile(tile: int, image: _Buffer) -> memoryview: ...
def host_batch_ranges(ends: Iterable[int], slice_count: int) -> list[range]: ...
def host_call_reuses_storage(call: HostCall) -> bool: ...

class CallBuffers:
    input_record: int
    output_record: int
    input_bytes: int
    output_bytes: int

def call_buffer_sizes(call: HostCall) -> CallBuffers: ...

class TileException(enum.IntEnum):
    # Value 0 is the kind "None", reached as TileException(0) or TileException["None"].
    RetirementBreak = 1
    PatchedBreak0 = 2
    PatchedBreak1 = 3
    BreakOnSync = 4
    FloatingPoint = 5
    MemoryConflict = 6
    InvalidExchangeConfiguration = 7
    InvalidMemoryAddress = 8
    InvalidOperand = 9
    InvalidProgramCounter = 10
    DataBreak = 11
    InvalidInstruction = 12
    ExchangeError = 13
    MemoryError = 14
    InstructionBreak = 15
    @property
    def architecture_name(self) -> str: ...
    @property
    def is_debug(self) -> bool: ...
    @classmethod
    def from_status(cls, word: int) -> "TileException": ...

class Transport:
    @property
    def tile_count(self) -> int: ...
    @property
    def parallel_loads(self) -> int: ...

class TileFault:
    tile: int
    status: int
    def kind(self) -> TileException: ...
    def describe(self) -> str: ...

class Device:
    @staticmethod
    def open(transport: Transport) -> "Device": ...
    def initialize(self) -> None: ...
    def replay_configuration(self, app: Application) -> int: ...
    def wait_mark(self, mark: int, timeout: float = 60.0) -> None: ...
    def read_faults(self) -> list[TileFault]: ...
    def check_tiles(self) -> None: ...
    @property
    def tile_count(self) -> int: ...

class TileLoad:
    tile: int
    image_bytes: int
    packets: int

class LoadReport:
    tiles: list[TileLoad]
    def packets(self) -> int: ...

class Loader:
    @staticmethod
    def load(device: Device, app: Application) -> LoadReport: ...
    @staticmethod
    def install_bootloader(device: Device, image: _Buffer) -> LoadReport: ...

class CallReport:
    invocations: int
    input_batches: int
    output_batches: int
    bytes_in: int
    bytes_out: int
    serialized: bool
    elapsed: float

class DriveReport:
    commands: int
    host_writes: int

class HostSession:
    def __init__(self, device: Device, exchange: HostExchange) -> None: ...
    def attach(self) -> None: ...
    def start(self, entry_point: EntryPoint) -> None: ...
    def drive_handshake(self, timeout: float = 60.0) -> None: ...
    def invoke_streaming_deferred(self, call: HostCall, inputs: _Buffer, outputs: _Buffer,
                                  timeout: float = 60.0) -> CallReport: ...
    def delay_host_write(self, page: int, offset: int, data: _Buffer) -> None: ...
    def queue_command(self, command: int) -> None: ...
    def drive(self, timeout: float = 60.0) -> DriveReport: ...
    def queued_work(self) -> int: ...
    def page(self, index: int) -> bytes: ...

class CommandHandler: ...

def echo_handler(call: HostCall) -> CommandHandler: ...
def checksum_handler(call: HostCall) -> CommandHandler: ...

class PacketFault:
    class Kind(enum.Enum):
        Drop = 0
        WrongIndex = 1
        WrongTile = 2
        BadTrailer = 3
    tile: int
    packet: int
    kind: "PacketFault.Kind"
    def __init__(self, *, tile: int = 0, packet: int = 0, kind: "PacketFault.Kind" = ...) -> None: ...

class Faults:
    packet: Optional[PacketFault]
    stuck_status: Optional[Tuple[int, int]]
    never_reach_marks: bool
    stall_command: Optional[int]
    def __init__(self, *, packet: Optional[PacketFault] = None,
                 stuck_status: Optional[Tuple[int, int]] = None, never_reach_marks: bool = False,
                 stall_command: Optional[int] = None) -> None: ...

class SimulatedDevice(Transport):
    def __init__(self, tiles: int, memory: int, parallel_loads: Optional[int] = None) -> None: ...
    def set_handler(self, command: int, handler: CommandHandler) -> None: ...
    def set_startup_mark(self, mark: int) -> None: ...
    def inject(self, faults: Faults) -> None: ...
    def raise_status(self, tile: int, status: int) -> None: ...
    def reach_mark(self, mark: int) -> None: ...
    def tile_memory(self, tile: int) -> bytes: ...
    def packets_accepted(self, tile: int) -> int: ...
    def config_writes(self) -> list[DeviceConfigWrite]: ...
    def doorbells_served(self) -> int: ...

class BlobCodec(enum.Enum):
    RAW = 0
    ZSTD = 1
    @property
    def schema_name(self) -> str: ...

class StoredBlob:
    codec: BlobCodec
    size: int
    stored_size: int

class PackageEnvelope:
    format_version: int
    producer: str
    digest: Optional[bytes]
    blobs: list[StoredBlob]

def read_package_envelope(message: _Buffer) -> PackageEnvelope: ...

class ElfSegment:
    address: int
    memory_size: int
    file_size: int
    flags: int
    file_offset: int

class ElfProgram:
    entry: int
    segments: list[ElfSegment]
    symbols: list[Tuple[str, int]]
    def symbol(self, name: str) -> Optional[int]: ...
    def segment_bytes(self, segment: ElfSegment) -> bytes: ...

def read_elf_program(path: _Path) -> ElfProgram: ...
def build(manifest: Union[_Path, dict[str, Any]], threads: int = 0) -> Application: ...

class RunTimes:
    @property
    def open(self) -> float: ...
    @property
    def initialize(self) -> float: ...
    @property
    def configuration(self) -> float: ...
    @property
    def load(self) -> float: ...
    @property
    def attach(self) -> float: ...
    @property
    def start(self) -> float: ...
    @property
    def handshake(self) -> float: ...
    @property
    def call(self) -> float: ...
    def total(self) -> float: ...

class RunReport:
    device_config_writes: int
    load: LoadReport
    entry_point: str
    entry_command: int
    call: CallReport
    times: RunTimes
    @property
    def bytes_in(self) -> int: ...
    @property
    def bytes_out(self) -> int: ...
    @property
    def tiles_loaded(self) -> int: ...

# The output is a new memoryview when outputs is None, else outputs itself, filled in place.
def run(app: Application, device: Transport, call: Union[str, HostCall], inputs: _Buffer, *,
        outputs: Optional[_Buffer] = None, timeout: float = 60.0, trace: Optional[_Path] = None,
        timeline: Optional[_Path] = None) -> Tuple[Any, RunReport]: ...
