// The question of a request to a stand-in answer service: the "question"
// member of its JSON body, or undefined when the body is no JSON object.
export async function readQuestion(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  try {
    return JSON.parse(Buffer.concat(chunks).toString('utf8')).question;
  } catch {
    return undefined;
  }
}
