# Writes a tar archive for the update tests, including entries no careful unpacker may take.
# Arguments: the output path, "gzip" or "plain", and a JSON list of entries, each
# {"name", "type": "file"|"dir"|"symlink"|"hardlink"|"chardev"|"fifo", "content", "target", "mode"}.
import io, json, sys, tarfile

out, compression, entries = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
types = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "chardev": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}
with tarfile.open(out, "w:gz" if compression == "gzip" else "w", format=tarfile.PAX_FORMAT) as archive:
    for entry in entries:
        info = tarfile.TarInfo(entry["name"])
        info.type = types[entry.get("type", "file")]
        info.mode = int(entry.get("mode", "755" if info.type == tarfile.DIRTYPE else "644"), 8)
        info.linkname = entry.get("target", "")
        if info.type == tarfile.CHRTYPE:
            info.devmajor, info.devminor = 1, 3
        data = entry.get("content", "").encode()
        info.size = len(data) if info.type == tarfile.REGTYPE else 0
        archive.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
