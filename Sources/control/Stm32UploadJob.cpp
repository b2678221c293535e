/*
 * Runs one STM32 upload as a phase machine (IDLE, ERASE_WAIT, ERASE_WRITTEN, TRANSFER) whose phase
 * is read and changed under the engine's recursive mutex. start() claims the line, records the
 * image, starts the workers, arms the erase wait and searches; the GUI timer's tick() then
 * dispatches on the phase. loadFirmware(), fired on the listener thread by the erase
 * acknowledgement, moves ERASE_WRITTEN to TRANSFER and hands the recorded image to the engine.
 * Every ending goes through finish(), which returns the phase to IDLE, disarms the erase wait and
 * releases STM32_UPLOAD on the line; stop() does the same without a log line.
 */
#include "control/Stm32UploadJob.h"

#include "control/WindowLines.h"
#include "core/LoggerManager.h"
#include "link/DeviceHandler.h"

#include <utility>

namespace {

using WindowLines::kPrefix;
// The prefix of every failure line built by fail(), and of the refusal text when the workers
// cannot start.
const std::string kUploadFailed = "STM32 upload failed: ";

using Lock = std::lock_guard<std::recursive_mutex>;
using Job = LineOwner::Job;
using Status = GlobalHandlerEvents::HandlerEventsStatus;

} // namespace

Stm32UploadJob::Stm32UploadJob(PayloadHandler& payloadEngine, LineOwner& lineOwner, RecordedUpload& recorded,
                               FieldWriter& fieldWriter, Steps sessionSteps, Clock& jobClock)
    : logger(&LoggerManager::getInstance()), engine(payloadEngine), line(lineOwner), upload(recorded),
      fields(fieldWriter), steps(std::move(sessionSteps)), clock(jobClock) {}

bool Stm32UploadJob::start(const std::string& path, std::string* refusal) {
    // A false claim means another job holds the line; the claim has already logged its WARNING and
    // filled `refusal`.
    LineOwner::Claim claim(line, Job::STM32_UPLOAD, "STM32 upload", refusal);
    if (!claim)
        return false;
    // Read whole before anything is erased: a device erased for an image that cannot be sent
    // would be left without firmware, and the bytes sent are those read now. A file that the
    // engine could not have loaded is refused in its words, as it would have been after the
    // erase; what exactly was wrong follows on a line of its own.
    RecordedUpload::Refusal refused;
    // An empty path gets the window's no-image line; any other path gets the engine's own report.
    // In both cases the refusedLine WARNING follows and is also handed back in `refusal`.
    if (!upload.record(FirmwareTarget::STM32, path, refused)) {
        if (path.empty())
            logger->log(WindowLines::kNoImage, BaseLogger::WARNING, kPrefix);
        else
            engine.reportUnreadableFile(refused.status, path);
        const std::string why = RecordedUpload::refusedLine(FirmwareTarget::STM32, refused.cause);
        logger->log(why, BaseLogger::WARNING, kPrefix);
        if (refusal)
            *refusal = why;
        return false;
    }
    logger->log("Start upload", BaseLogger::INFO, kPrefix);
    logger->log("Erase firmware", BaseLogger::INFO, kPrefix);
    // startWorkers logs its own ERROR, so only the refusal text is filled here; nothing has been
    // erased or sent yet.
    if (!steps.startWorkers()) {
        if (refusal)
            *refusal = kUploadFailed + "the listener and the sender could not start";
        return false;
    }
    {
        // Refusals are cleared together with the phase change, so that refusal() later reports
        // only statuses that arrive for this upload.
        Lock lock(engine.getMutex());
        engine.forgetRefusals();
        phase = Phase::ERASE_WAIT;
    }
    // The erase code armed here also fixes fileNumber(), which is the file index that newRequest
    // later writes.
    eraseProbe.arm(ERASE_FILE_0);
    // The first search goes out now; after that the erase wait asks again on its own schedule.
    steps.search();
    // From here on every ending of the upload frees the line.
    claim.keep();
    return true;
}

Stm32UploadJob::Tick Stm32UploadJob::tick() {
    // Under the engine's mutex: the answers that move the upload on are processed under it.
    Lock lock(engine.getMutex());
    switch (phase) {
    case Phase::IDLE:
        return Tick();
    case Phase::ERASE_WAIT:
        return tickEraseWait();
    case Phase::ERASE_WRITTEN:
        return tickEraseWritten();
    case Phase::TRANSFER:
        return tickTransfer();
    }
    // Reached only for a phase value outside the enum; the upload is then neither continued nor
    // ended.
    return Tick();
}

Stm32UploadJob::Tick Stm32UploadJob::tickEraseWait() {
    EraseWait::Knowledge known;
    known.linkUp = steps.linkUp();
    // Always true here, so the wait's kNoModel line is never produced.
    known.modelPresent = true; // the engine's own
    App::Device* device = engine.deviceHandler.getDevice(currentAddress());
    known.deviceKnown = device != nullptr;
    known.eraseFieldKnown = device && device->getFieldByName("erase");
    // The wait shares one counter across both waits, so a device that appears late leaves less
    // time for its field info.
    const EraseWait::Step step = eraseProbe.tick(known);
    switch (step.request) {
    case EraseWait::Request::SEARCH:
        steps.search();
        break;
    case EraseWait::Request::FIELD_INFO:
        steps.askFields(currentAddress());
        break;
    case EraseWait::Request::WRITE_ERASE: {
        // This is false when the write could not be queued or left no pending MSG_SET_FIELD.
        if (!eraseMemorySector(eraseProbe.code()))
            return fail("the erase code could not be written");
        phase = Phase::ERASE_WRITTEN;
        // Its time runs from now: the request was framed on this thread, just now.
        watchLastRequest();
        Tick next;
        next.keepTicking = true;
        return next;
    }
    case EraseWait::Request::NONE:
        break;
    }
    // The erase wait's own timeout or link-lost line ends the upload through finish(), without the
    // "STM32 upload failed: " prefix.
    if (step.failure)
        return finish(step.failure);
    Tick next;
    next.keepTicking = step.keepWaiting;
    return next;
}

Stm32UploadJob::Tick Stm32UploadJob::tickEraseWritten() {
    if (!steps.linkUp()) {
        // Abandoning the pending write means a late acknowledgement finds nothing to answer.
        engine.abandon(MSG_SET_FIELD);
        return fail("the link was lost before the device acknowledged the erase");
    }
    if (engine.isPending(MSG_SET_FIELD)) {
        if (answerOverdue(MSG_SET_FIELD)) {
            // replyMs is read before abandon(), because the failure line reports the time that was
            // allowed.
            const unsigned replyMs = engine.lastFramed().replyMs;
            engine.abandon(MSG_SET_FIELD);
            return fail("no answer to the erase write within " + std::to_string(replyMs) + " ms");
        }
        Tick next;
        next.keepTicking = true;
        return next;
    }
    // Answered, and the acknowledgement would have started the transfer: it was refused.
    const std::uint8_t status = engine.refusal(MSG_SET_FIELD);
    if (status != 0)
        return fail("the device refused the erase write (error code " + std::to_string(status) + ")");
    return fail("the erase write went unanswered");
}

Stm32UploadJob::Tick Stm32UploadJob::finishIfConfirmed() {
    Lock lock(engine.getMutex());
    return confirmed() ? succeed() : Tick();
}

bool Stm32UploadJob::confirmed() {
    // Counting completed transfers ties confirmation to this upload. For example, with
    // transfersBefore 3, the upload is confirmed only once the engine reports 4.
    return phase == Phase::TRANSFER && engine.completedTransfers() > transfersBefore;
}

Stm32UploadJob::Tick Stm32UploadJob::tickTransfer() {
    // Confirmation is checked first, so an image the device has confirmed succeeds even when the
    // link drops afterwards.
    if (confirmed())
        return succeed();
    // The percentage is taken once and used by both of the failure lines below.
    const std::string percent = std::to_string(engine.transferPercent.load()) + " %";
    if (!steps.linkUp()) {
        engine.abandon(MSG_FILE_WRITE);
        return fail("the link was lost at " + percent);
    }
    if (!engine.isPending(MSG_FILE_WRITE)) {
        // An error status drops the pending request and leaves the transfer where it was.
        const std::uint8_t status = engine.refusal(MSG_FILE_WRITE);
        // The request text is taken before abandon(), while the transfer view still describes the
        // refused request.
        const std::string request = pendingFileRequestText();
        engine.abandon(MSG_FILE_WRITE);
        if (status != 0)
            return fail("the device refused the " + request + " (error code " + std::to_string(status) + ")");
        return fail("the transfer was stopped at " + percent);
    }
    if (answerOverdue(MSG_FILE_WRITE)) {
        const std::string request = pendingFileRequestText();
        const unsigned replyMs = engine.lastFramed().replyMs;
        engine.abandon(MSG_FILE_WRITE);
        return fail("no answer to the " + request + " within " + std::to_string(replyMs) + " ms");
    }
    Tick next;
    next.keepTicking = true;
    return next;
}

void Stm32UploadJob::watchLastRequest() {
    watchedRequest = engine.lastFramed().sequence;
    watchedSince = clock.now();
}

bool Stm32UploadJob::answerOverdue(MessageType type) {
    const PayloadHandler::FramedRequest framed = engine.lastFramed();
    // A last framed request of another type, such as a search, is never treated as overdue.
    if (framed.type != type)
        return false;
    // A new sequence restarts the clock, so each chunk of the transfer gets its own reply time.
    if (framed.sequence != watchedRequest) {
        watchLastRequest();
        return false;
    }
    // For example, with replyMs 1000 the answer becomes overdue once more than 6000 ms have passed
    // since the request was first seen.
    return clock.now() - watchedSince > std::chrono::milliseconds(framed.replyMs) + kAnswerGrace;
}

std::string Stm32UploadJob::pendingFileRequestText() {
    const PayloadHandler::TransferView view = engine.transferView();
    // The text follows the transfer's progress: erase, then writes at offsets, then finish.
    if (!view.eraseDone)
        return "erase file request";
    if (view.finishSent)
        return "finish file request";
    return "write file request at offset " + std::to_string(view.offset);
}

Stm32UploadJob::Tick Stm32UploadJob::succeed() {
    logger->log("STM32 upload completed", BaseLogger::INFO, kPrefix);
    Tick done = finish({});
    done.succeeded = true;
    return done;
}

Stm32UploadJob::Tick Stm32UploadJob::fail(const std::string& reason) {
    return finish(kUploadFailed + reason);
}

// An empty failure, as passed by succeed(), logs nothing. Callers inside tick() already hold the
// mutex, so the phase reset and the release happen under it.
Stm32UploadJob::Tick Stm32UploadJob::finish(std::string failure) {
    if (!failure.empty())
        logger->log(failure, BaseLogger::ERROR, kPrefix);
    phase = Phase::IDLE;
    eraseProbe.disarm();
    line.release(Job::STM32_UPLOAD);
    Tick ended;
    ended.ended = true;
    ended.failure = std::move(failure);
    return ended;
}

Status Stm32UploadJob::loadFirmware() {
    // Runs inside the processing of the erase acknowledgement, under the engine's mutex.
    Lock lock(engine.getMutex());
    // Only the upload that wrote the erase code sends its image: an erase acknowledged after
    // that upload ended, or outside any, starts nothing.
    if (phase != Phase::ERASE_WRITTEN) {
        logger->log("Erase acknowledged, but no STM32 upload waits for it: nothing sent", BaseLogger::WARNING,
                    kPrefix);
        // The acknowledgement itself was processed correctly; only the upload step is skipped.
        return GlobalHandlerEvents::SUCCESS;
    }
    logger->log("Load firmware", BaseLogger::INFO, kPrefix);
    // Taken before writeFirmware(), so the transfer about to start is the one that confirmed()
    // counts.
    transfersBefore = engine.completedTransfers();
    engine.forgetRefusals();
    phase = Phase::TRANSFER;
    writeFirmware();
    return GlobalHandlerEvents::SUCCESS;
}

void Stm32UploadJob::stop() {
    // The erase wait belongs to the GUI thread and is disarmed outside the mutex; only the phase
    // needs the lock.
    eraseProbe.disarm();
    {
        Lock lock(engine.getMutex());
        phase = Phase::IDLE;
    }
    line.release(Job::STM32_UPLOAD);
}

std::string Stm32UploadJob::abandonedText() {
    Lock lock(engine.getMutex());
    // A confirmed upload abandons nothing, even before a tick has ended it.
    if (confirmed())
        return {};
    switch (phase) {
    case Phase::IDLE:
    case Phase::ERASE_WAIT:
        return "an STM32 upload before the erase was written: the upload is abandoned and nothing was "
               "changed on the device";
    case Phase::ERASE_WRITTEN:
        return "an STM32 upload while the device erases: the upload is abandoned and the device may be left "
               "erased, without its image";
    case Phase::TRANSFER:
        break;
    }
    return "an STM32 upload at " + std::to_string(engine.transferPercent.load()) +
           " %: the upload is abandoned and the device is left without its whole image";
}

FileRequest Stm32UploadJob::newRequest(const std::string& path) const {
    FileRequest request;
    request.address = currentAddress();
    // The file index comes from the armed erase code, so the file written is the one that was
    // erased.
    request.index = fileNumber();
    request.path = path;
    return request;
}

std::uint8_t Stm32UploadJob::currentAddress() const {
    return engine.deviceHandler.currentAddress.load();
}

bool Stm32UploadJob::eraseMemorySector(EraseCmd cmd) {
    FieldWriter::Target erase;
    erase.address = currentAddress();
    erase.name = "erase";
    erase.noDevice = "device didn't exist for erase request";
    erase.noField = "erase field didn't exist";
    // Whatever type the device described, the code goes out as 4 bytes, little-endian.
    const std::uint32_t code = cmd;
    // Only the first four bytes are set, low byte first; the rest are zero. For example, a code of
    // 0x0102 gives 02 01 00 00.
    const std::uint8_t value[8] = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                                   static_cast<std::uint8_t>(code >> 16),
                                   static_cast<std::uint8_t>(code >> 24)};
    // The callback copies the field's description and replaces its type, so the value goes out
    // under that type whatever the device described. Without a description it logs an ERROR and
    // returns false.
    const bool queued = fields.write(erase, value, [this](Field& field) {
        FieldInfo* info = field.getInfo();
        if (!info) {
            logger->log("erase field info didn't exist", BaseLogger::ERROR, kPrefix);
            return false;
        }
        FieldInfo fourBytes = *info;
        fourBytes.type = 8;
        field.setInfo(fourBytes);
        return true;
    });
    // Both conditions are needed: the erase wait's end depends on there being an actual pending
    // MSG_SET_FIELD to time.
    return queued && engine.isPending(MSG_SET_FIELD);
}

bool Stm32UploadJob::writeFirmware() {
    // The image is the one recorded at start(), not reread from disk.
    const RecordedUpload::Record image = upload.get();
    if (!image.image) {
        logger->log(WindowLines::kNoImage, BaseLogger::WARNING, kPrefix);
        return false;
    }
    FileRequest request = newRequest(image.path);
    request.image = image.image;
    logger->log("load device firmware", BaseLogger::INFO, WindowLines::kSenderPrefix);
    // The request is passed by pointer and lives only for this call; the engine takes what it
    // needs during it.
    engine.onMessage(MSG_FIRMWARE_WRITE, &request);
    // This frames the first file request, which starts the transfer that tickTransfer then
    // watches.
    engine.generateResponse(MSG_FILE_WRITE, nullptr);
    return true;
}
