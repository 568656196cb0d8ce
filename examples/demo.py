"""Main job: import the engine and show what it is and what it offers."""

from redivazidaduv import dizevezaze as dz


def main() -> None:
    print(f"dizevezaze: {dz.__doc__}")
    print(f"  source commit   {dz.build_source_commit} (dirty: {dz.build_cpp_dirty})")
    print(f"  Kokkos          {dz.kokkos_version}: {dz.kokkos_provenance}")
    print(f"  execution space {dz.execution_space()} (host: {dz.host_execution_space()})")
    names = sorted(n for n in vars(dz) if not n.startswith("__"))
    print(f"  {len(names)} names: {', '.join(names)}")


if __name__ == "__main__":
    main()
