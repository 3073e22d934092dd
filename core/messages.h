#pragma once

// Every text the user reads, in Czech, written once: the window's labels, the status line, the
// version lines and the boxes. The procedures, the window and the maker's tool take them from
// here. No Qt here.

#include <string>
#include <vector>

#include "UProfiles.h"

namespace msg {

// The window's fixed labels.
std::string WindowCaption();
std::string WindowCaption(const TProgramProfile& profile);
std::string ChooseFileButton();
std::string UpdateButton();
std::string CloseProgramHint(const TProgramProfile& profile);
std::string ChooseFileTitle(const TProgramProfile& profile);

// The status line.
std::string SelectProgramStatus(const TProgramProfile& profile);
std::string NotFoundStatus(const TProgramProfile& profile);
std::string NoVersionStatus();
std::string BadFormatStatus();
std::string UnsupportedMajorStatus(const std::string& version, const TProgramProfile& profile);
std::string ContactingStatus();
std::string BackupStatus();
std::string DownloadingStatus();
std::string StartingStatus();

// The two version lines.
std::string VersionNotDetectedLine();
std::string VersionUnreadableLine();
std::string InstalledVersionLine(const std::string& version);
std::string InstalledVersionLine(const std::string& version, const TProgramProfile& profile,
                                 int major);
std::string NoLatestVersionLine();
std::string LatestVersionFailedLine();
std::string LatestVersionLine(const std::string& normalizedVersion);

// The boxes of the update.
std::string UpdateRunningMessage(const TProgramProfile& profile);
// The program folder could not be locked for a reason other than another update.
std::string LockFailedMessage(const std::string& folder);
std::string ProgramRunningMessage(const TProgramProfile& profile);
std::string ServerContactFailedMessage(const std::string& stav);
std::string VersionUndeterminedMessage();
std::string LatestInstalledMessage(const TProgramProfile& profile);
// "Vysoká", "Střední" or "Nízká".
std::string ImportanceText(int dulezitost);
// The confirmation, lines separated by CR LF.
std::string ConfirmationText(const std::string& nazev, const std::string& popis, int dulezitost,
                             const std::string& current, const std::string& latest);
std::string BackupFailedMessage(const TProgramProfile& profile);
std::string OldCopyFailedMessage(const std::string& name);
std::string NewBuildFailedMessage();
std::string FileFailedMessage(const std::string& name);
std::string UpdateStartedMessage(const TProgramProfile& profile);
std::string StartFailedMessage(const TProgramProfile& profile);
// A handler of the window failed in a way no procedure foresaw.
std::string HandlerFailedMessage();

// Why the update document could not be fetched or read, after ServerContactFailedMessage's
// colon. The request layer's failures, by what happened:
std::string NameNotResolvedReason();
std::string ProxyNotResolvedReason();
std::string NoConnectionReason();
std::string TimedOutReason();
std::string CertificateRefusedReason();
std::string TrustedCertificatesUnreadableReason();
std::string SecureChannelFailedReason();
std::string TransferCutReason();
std::string NoAnswerReason();
std::string MalformedAnswerReason();
std::string TooManyRedirectsReason();
std::string NotHttpsReason();
std::string TransferCancelledReason();
std::string BadAddressReason();
std::string OutOfMemoryReason();
std::string RequestSetupFailedReason();
std::string UnknownEncodingReason();
std::string ProxyRefusedReason();
std::string ProxyRefusedTunnelReason(const std::string& proxy, long status);
std::string ProxyUnreachableReason(const std::string& proxy);
std::string OtherRequestFailureReason(int code);
// Our own rules for the answer and the document, each with the value it names.
std::string WholeAnswerTooSlowReason(const std::string& seconds);
std::string RedirectNotHttpsReason(const std::string& address);
std::string DocumentLargerThanReason(const std::string& bytes);
std::string DocumentTooLargeToParseReason();
std::string ParserNotCreatedReason();
std::string DocumentNotParsedReason();
std::string TooManyNodesReason(const std::string& count);
std::string TooManyAttributesReason(const std::string& count);
std::string TooManyDeclaredNamespacesReason(const std::string& count);
std::string TooManyNamespacesInScopeReason(const std::string& count);
std::string TooManyDeclaredAttributesReason(const std::string& count);
std::string ElementNotTextReason(const std::string& element);
std::string NotSignedReason();
// A signed document past its `platnost`, and one whose `platnost` cannot be read.
std::string DocumentExpiredReason(const std::string& until);
std::string DocumentValidityUnreadableReason();
std::string MalformedSigningKeysReason(const std::string& position);
// The parser's own faults of a broken document.
std::string TagMismatchReason();
std::string TagMismatchReason(const std::string& element, const std::string& line,
                              const std::string& endTag);
std::string DocumentCutShortReason();
std::string DocumentEmptyReason();
std::string NoRootElementAtStartReason();
std::string DeclarationNotAtStartReason();
std::string ContentAfterRootReason();
std::string CharacterNotAllowedReason();
std::string EncodingNotSupportedReason();
std::string PrefixNotDeclaredReason(const std::string& prefix);
std::string EntityNotDeclaredReason(const std::string& entity);
std::string EntityLoopReason();
std::string NotWellFormedReason();
// A fetch that failed without a reason of its own.
std::string FetchFailedReason();
// The label of the line number a parse failure names.
std::string ParseLineLabel();

// The texts that hold nothing from the server or the file system, for every profile; the
// window fits its status line and its two version lines to them.
std::vector<std::string> FixedStatusTexts();
std::vector<std::string> FixedInstalledVersionLines();
std::vector<std::string> FixedLatestVersionLines();

}  // namespace msg
