# Drives for the demo, on loop devices: a recovery image, a disk that holds it where the tool's
# search looks, and a drive prepared as the desktop application prepares one. Source this file
# from bash, run `trap demo_detach_drives EXIT`, then call the builders; each leaves its disk
# attached (and mounted where asked) until demo_detach_drives undoes it. Needs root and a build.
#
#   demo_recovery_image "$work/BaseSystem.dmg"
#   demo_source_disk "$work/source.img" "$work/BaseSystem.dmg" "mounted=$work/archive"
#   demo_prepared_drive "$work/drive.img"
#   echo "$demo_disk ${demo_partitions[2]}"    # the drive's device and its third partition
#
#   demo_blank_drive "$work/blank.img"          # or laid out by the tool itself:
#   quillmore partition_dest --disk "$demo_disk"
#   demo_mark_drive "$demo_disk"

demo_bin=${demo_bin:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/bin}
demo_drives=()

# demo_recovery_image OUT.dmg [make-recovery-image options]
demo_recovery_image() {
  "$demo_bin/make-recovery-image" "$@" >/dev/null
}

# Runs make-drive with the arguments, remembers the disk for demo_detach_drives, and sets
# demo_disk (the whole disk) and demo_partitions (its partitions, the first at index 0).
demo_make_drive() {
  local out
  out=$("$demo_bin/make-drive" "$@") || return 1
  demo_disk=$(awk '$1 == "disk" { print $2 }' <<<"$out")
  demo_drives+=("$demo_disk")
  mapfile -t demo_partitions < <(awk '$1 == "partition" { print $3 }' <<<"$out")
}

# demo_source_disk DISK.img IMAGE KIND...: KIND is mounted=FOLDER, recovery-hd, small-hfs or
# large-hfs, one partition each (see make-drive --help).
demo_source_disk() {
  local disk=$1 image=$2 kind
  shift 2
  local arguments=(source "$disk" --image "$image")
  for kind in "$@"; do arguments+=(--partition "$kind"); done
  demo_make_drive "${arguments[@]}"
}

# demo_prepared_drive DISK.img [--partitions N] [--no-app] [--backup-differs]
demo_prepared_drive() {
  demo_make_drive prepared "$@"
}

# demo_blank_drive DISK.img [--size BYTES]: a sparse drive without a partition table.
demo_blank_drive() {
  demo_make_drive blank "$@"
}

# demo_mark_drive DEVICE [--no-app] [--backup-differs]: what the desktop application does to a
# drive once it is laid out: its entries renamed, the application on its second partition.
demo_mark_drive() {
  "$demo_bin/make-drive" mark "$@"
}

# Unmounts and detaches every disk the builders made; fails when one stays.
demo_detach_drives() {
  local disk status=0
  for disk in "${demo_drives[@]}"; do
    "$demo_bin/make-drive" detach "$disk" || status=1
  done
  demo_drives=()
  return $status
}
