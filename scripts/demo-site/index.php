<?php
// The demo project's page: one line from each part of the stack.
header('Content-Type: text/plain; charset=utf-8');

echo 'PHP ', PHP_VERSION, ' (', PHP_SAPI, ")\n";

mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
try {
    $database = new mysqli('127.0.0.1', 'root', '', '', 3306);
    $row = $database->query('SELECT VERSION() AS version, NOW() AS now')->fetch_assoc();
    echo 'MariaDB ', $row['version'], ' answered SELECT NOW(): ', $row['now'], "\n";
} catch (Throwable $failure) {
    echo 'MariaDB failed: ', $failure->getMessage(), "\n";
}

// Redis through its own protocol, so no extension is needed.
function redis_command($connection, array $words) {
    $request = '*' . count($words) . "\r\n";
    foreach ($words as $word) {
        $request .= '$' . strlen($word) . "\r\n" . $word . "\r\n";
    }
    fwrite($connection, $request);
    $reply = fgets($connection);
    if ($reply !== false && $reply[0] === '$' && (int) substr($reply, 1) >= 0) {
        $reply = fread($connection, (int) substr($reply, 1) + 2);
    }
    return rtrim((string) $reply, "\r\n");
}
$redis = @fsockopen('127.0.0.1', 6379, $error_number, $error_text, 2);
if ($redis) {
    $value = 'hello ' . bin2hex(random_bytes(4));
    redis_command($redis, ['SET', 'demo:greeting', $value]);
    $read = redis_command($redis, ['GET', 'demo:greeting']);
    echo 'Redis round trip: wrote "', $value, '", read back "', $read, '"', "\n";
    fclose($redis);
} else {
    echo 'Redis failed: ', $error_text, "\n";
}
