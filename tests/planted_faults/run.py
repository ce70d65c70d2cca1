#!/usr/bin/env python3
"""Plants one-place faults in a copy of the sources, one at a time, and checks that the suite
catches each: the test program named beside the fault must fail with the fault in place (and
pass without it, which the first run of every program shows).

Every fault here once went unnoticed by the whole suite; each row names the test that now
holds the behaviour. A row whose text is no longer found in its file fails the run, so the
table follows the code.

    python3 tests/planted_faults/run.py [--work DIR]

The copy and its `ci` build live in DIR (default build/planted-faults); a second run reuses
them and rebuilds only what a fault touches.
"""
import argparse
import os
import shutil
import subprocess
import sys

# (file, text as it is, text with the fault, test program, GoogleTest filter)
FAULTS = [
    ("TandemUtils/support/TextConversion_posix.cpp",
     "if (rc == 0) rc = iconv(m_cd, nullptr, nullptr, &out, &outLeft);", "",
     "tandem_platform_tests", "TextConversion.ConvertersThatHoldBackACharacterGiveItToTheirOwnText"),
    ("TandemUtils/support/TextConversion_posix.cpp",
     "if (HasTagCharacter(text)) [[unlikely]] {",
     "if (HasTagCharacter(text.substr(0, 0))) [[unlikely]] {",
     "tandem_platform_tests", "TextConversion.TagCharactersFailWhereTheCodePageCannotHoldThem"),
    ("TandemUtils/support/TextConversion_posix.cpp",
     "if (descriptor.Convert<std::string>(bytes, sizeof twice, 16, kWideToMultiByteFailed) == once) {",
     "if (once.empty()) {",
     "tandem_platform_tests", "TextConversion.TagCharactersFailWhereTheCodePageCannotHoldThem"),
    ("TandemUtils/support/TextConversion_posix.cpp",
     "      if (rc == 0) break;\n      if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) return false;\n      // Room",
     "      if (rc != static_cast<std::size_t>(-1)) break;\n      if (errno != E2BIG) return false;\n      // Room",
     "tandem_platform_tests", "TextConversion.ApproximationCountsAsFailure"),
    ("TandemUtils/support/CodePageProbes_posix.cpp",
     "    if (iconv(cd, &in, &inLeft, &out, &outLeft) != 0 || inLeft != 0 ||\n"
     "        sizeof output - outLeft != filled * sizeof(To)) {\n"
     "      return false;\n"
     "    }\n"
     "    for (std::size_t k = 0; k < filled; ++k) {\n"
     "      if (output[k] != map(piece[k])) return false;\n"
     "    }",
     "    if (iconv(cd, &in, &inLeft, &out, &outLeft) != 0 || inLeft != 0) return false;\n"
     "    (void)map;",
     "tandem_platform_tests", "TextConversion.OnlyConvertersThatArePlainSingleByteTablesGetATable"),
    ("TandemUtils/support/TextConversion_posix.cpp",
     "if (!Utf16ToSingleByte(*slot.table, text, output)) output = NarrowByIconv(text, codeset, &slot);",
     "if (!Utf16ToSingleByte(*slot.table, text, output) && codeset) "
     "throw ConversionError(kWideToMultiByteFailed);",
     "tandem_platform_tests", "TextCodecDifferential.SingleByteTablesMatchIconvForEveryByteUnitAndPair"),
    ("TandemUtils/host_access/CompanyInformationRetriever.cpp",
     "char area[SYS_ENTRY_BUF_SIZE] = {};", "char area[SYS_ENTRY_BUF_SIZE];",
     "tandem_host_access_tests", "RetrieverTest.TheSystemInformationAreaArrivesZeroedAtEveryCall"),
    ("TandemUtils/host_access/CompanyInformationRetrieverPreferences.cpp",
     "unsigned char area[CRYPT_BUF_SIZE] = {};\n  const Status encrypted",
     "unsigned char area[CRYPT_BUF_SIZE];\n  const Status encrypted",
     "tandem_preferences_tests", "PreferencesTest.BothCryptoAreasArriveZeroedAtEveryCall"),
    ("TandemUtils/host_access/CompanyInformationRetrieverPreferences.cpp",
     "unsigned char area[CRYPT_BUF_SIZE] = {};\n  const Status decrypted",
     "unsigned char area[CRYPT_BUF_SIZE];\n  const Status decrypted",
     "tandem_preferences_tests", "PreferencesTest.BothCryptoAreasArriveZeroedAtEveryCall"),
    ("TandemUtils/ecosystem_config/EcoSystemConfigurationReader.cpp",
     "    if (bytes.size() + got > kMaxConfigurationFileSize) {\n      throw TooLarge(path);\n    }",
     "    if (path.empty()) throw TooLarge(path);",
     "tandem_ecosystem_config_tests",
     "EcoSystemConfigurationFileTest.AFileThatReportsNoSizeIsReadOnlyUpToTheLimit"),
    ("TandemUtils/ecosystem_config/EcoSystemConfigurationReader.cpp",
     "if (m_depth > kMaxElementDepth) {", "if (m_depth > kMaxElementDepth * 1000000) {",
     "tandem_ecosystem_config_tests", "*NestedBeyondTheDepthLimit:EcoSystemConfigurationMemory.*"),
    ("TandemUtils/ecosystem_config/EcoSystemConfigurationReader.cpp",
     "if (status.type() == std::filesystem::file_type::not_found) {",
     "if (status.type() == std::filesystem::file_type::not_found ||\n"
     "      status.type() == std::filesystem::file_type::directory) {",
     "tandem_ecosystem_config_tests",
     "EcoSystemConfigurationFileTest.ADirectoryAtThePathIsSomethingThatCannotBeRead"),
    ("TandemUtils/support/CallTrace_posix.cpp",
     "if (frames[i] == returnAddress) {", "if (frames[i] != returnAddress) {",
     "tandem_platform_tests", "ErrorDescription.TheCallTraceStartsWhereTheErrorWasRaised"),
    ("TandemUtils/support/CallTrace_posix.cpp",
     "        first = i;", "        first = i + 1;",
     "tandem_platform_tests", "ErrorDescription.TheCallTraceStartsWhereTheErrorWasRaised"),
    ("TandemUtils/identity_cache/OrlaIdentityManagerCache.cpp",
     "    writer.Leave(entries.opaqueToken);\n", "",
     "tandem_model_tests", "IdentityModel.RandomSequencesOfTheIdentityFlowsMatchTheModel"),
    ("TandemUtils/identity_cache/OrlaIdentityManagerCache.cpp",
     "      TraceMessage::Error(entries.tokenRemoveFailed);\n      return;\n",
     "      TraceMessage::Error(entries.tokenRemoveFailed);\n",
     "tandem_model_tests", "IdentityModel.RandomSequencesOfTheIdentityFlowsMatchTheModel"),
    ("TandemUtils/identity_cache/CPersistentAuthToken.cpp",
     "for (std::size_t i = 0; i < sizeof m_record; ++i) bytes[i] = 0;", "(void)bytes;",
     "tandem_token_store_tests",
     "TokenStoreTest.TheRecordIsWipedAfterEverySaveAndReadAlsoWhenTheModuleRaises"),
]


def run(command, cwd, quiet=True):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE if quiet else None,
                            stderr=subprocess.STDOUT if quiet else None, text=True)
    return result.returncode, result.stdout or ""


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default=os.path.join(root, "build", "planted-faults"))
    args = parser.parse_args()
    source = os.path.join(args.work, "src")
    build = os.path.join(source, "build", "ci")

    files = subprocess.run(["git", "ls-files", "-z"], cwd=root, check=True,
                           stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, files):
        target = os.path.join(source, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or open(os.path.join(root, name), "rb").read() != open(target, "rb").read():
            shutil.copy2(os.path.join(root, name), target)

    env_ok = run(["cmake", "--preset", "ci"], source)
    if env_ok[0] != 0:
        print(env_ok[1])
        return 2
    programs = sorted({row[3] for row in FAULTS})
    code, output = run(["cmake", "--build", build, "--target", *programs], source)
    if code != 0:
        print(output)
        return 2
    for program in programs:
        filters = ":".join(row[4] for row in FAULTS if row[3] == program)
        code, output = run([os.path.join(build, "bin", program), "--gtest_filter=" + filters], build)
        if code != 0:
            print(output)
            print(f"{program}: fails without any planted fault")
            return 2

    missed = 0
    for path, good, bad, program, test in FAULTS:
        file_path = os.path.join(source, path)
        original = open(file_path).read()
        if original.count(good) != 1:
            print(f"NOT FOUND  {path}: {good!r}")
            missed += 1
            continue
        try:
            open(file_path, "w").write(original.replace(good, bad))
            code, output = run(["cmake", "--build", build, "--target", program], source)
            if code != 0:
                print(output)
                print(f"NO BUILD   {path}: {good!r}")
                missed += 1
                continue
            code, _ = run([os.path.join(build, "bin", program), "--gtest_filter=" + test], build)
            verdict = "caught" if code != 0 else "MISSED"
            missed += code == 0
            print(f"{verdict:10} {path}: {good.splitlines()[0].strip()!r} by {test}")
        finally:
            open(file_path, "w").write(original)
    code, _ = run(["cmake", "--build", build, "--target", *programs], source)
    print(f"{len(FAULTS) - missed} of {len(FAULTS)} planted faults caught")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
